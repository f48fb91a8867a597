#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "SonvexAudio/Core/Catalogue/Repo.hpp"

namespace platform::ml {
class GraphBuilder;
}

namespace korvane::tone {

// Writes one repository's model folder for a family's generator: files go
// into "<folder>.building" beside the target, and commit() writes the
// revision marker with the catalogue's revision (none for a repository that
// follows "main", as makeModelFolder's expected marker) and moves the whole
// set into place. A reader never sees half a
// set, and a set written over an old one replaces it whole. Dropped without
// commit(), the writer removes what it staged.
//
//     ModelSetWriter set(modelsRoot, sonvex::Repo::parakeetCtc110m);
//     set.writeBundle("AudioEncoder.mlmodelc", encoderGraph);
//     set.writeVocabularyObject("vocab.json", {{0, "a"}, {1, "b"}});
//     const auto folder = set.commit();
class ModelSetWriter {
public:
    ModelSetWriter(const std::filesystem::path& modelsRoot, sonvex::Repo repo);
    ~ModelSetWriter();
    ModelSetWriter(const ModelSetWriter&) = delete;
    ModelSetWriter& operator=(const ModelSetWriter&) = delete;

    const std::filesystem::path& target() const noexcept { return target_; }
    const std::filesystem::path& staging() const noexcept { return staging_; }

    // A compiled bundle (".mlmodelc") at `name`.
    std::filesystem::path writeBundle(const std::string& name, const platform::ml::GraphBuilder& graph);
    // A source package at `name`, which must end in ".mlpackage": for sets
    // whose loader compiles the package at every load.
    std::filesystem::path writePackage(const std::string& name, const platform::ml::GraphBuilder& graph);
    // Any file (configuration, tokenizer, metadata) with these bytes.
    void writeText(const std::string& name, const std::string& text);
    // A vocabulary as a JSON array of pieces, index = token id.
    void writeVocabularyArray(const std::string& name, const std::vector<std::string>& pieces);
    // A vocabulary as a JSON object from token id (as text) to piece.
    void writeVocabularyObject(const std::string& name, const std::map<std::int64_t, std::string>& pieces);

    // Writes the marker and moves the set into place; returns the folder.
    std::filesystem::path commit();

    // A JSON string literal of `text` (quotes and escapes; UTF-8 passes).
    static std::string jsonString(const std::string& text);

private:
    std::filesystem::path place(const std::string& name) const;

    sonvex::Repo repo_;
    std::filesystem::path target_;
    std::filesystem::path staging_;
    bool committed_ = false;
};

}  // namespace korvane::tone
