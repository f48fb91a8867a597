/*
 * Stages one repository's model set in a sibling "<target>.building" folder and then swaps it in
 * as a whole. The constructor empties and recreates that staging folder. Every write method sends
 * its name through place(), which accepts only relative names that stay inside staging and creates
 * their parent folders. commit() adds the revision marker and renames staging over the target,
 * keeping the old set aside until the new one is in place. Without commit, the destructor deletes
 * whatever was staged.
 */
#include "Tools/ToneSpeech/ModelSetWriter.hpp"

#include <cstdio>

#include "Platform/ML/Builder/GraphBuilder.hpp"
#include "Tools/ModelWeights/ModelWeights.hpp"
#include "Tools/ToneSpeech/ToneSpeechError.hpp"

namespace korvane::tone {

namespace fs = std::filesystem;

ModelSetWriter::ModelSetWriter(const fs::path& modelsRoot, sonvex::Repo repo)
    : repo_(repo), target_(modelsRoot / sonvex::folderName(repo)) {
    staging_ = target_;
    staging_ += ".building";
    // Clears leftovers from an earlier interrupted run so they cannot mix into the new set.
    fs::remove_all(staging_);
    fs::create_directories(staging_);
}

ModelSetWriter::~ModelSetWriter() {
    // Once committed, the staged files are already at target_, so there is nothing to discard.
    if (committed_) return;
    // The error_code overload reports failures into `ignored` instead of throwing from a
    // destructor.
    std::error_code ignored;
    fs::remove_all(staging_, ignored);
}

fs::path ModelSetWriter::place(const std::string& name) const {
    const fs::path relative(name);
    // The ".." test is a prefix test on the normalised path: "a/../../x" normalises to "../x" and
    // is rejected, while "a/../b" becomes "b" and passes. A name such as "..x" is also rejected.
    if (name.empty() || relative.is_absolute() || relative.lexically_normal().string().rfind("..", 0) == 0)
        throw ToneSpeechError("model set entry \"" + name + "\" is not a plain relative name");
    const fs::path path = staging_ / relative;
    // Creates intermediate folders so that names like "sub/dir/file.json" work. For a top-level
    // name the parent is staging_ itself.
    fs::create_directories(path.parent_path());
    return path;
}

fs::path ModelSetWriter::writeBundle(const std::string& name, const platform::ml::GraphBuilder& graph) {
    return graph.writeCompiled(place(name));
}

fs::path ModelSetWriter::writePackage(const std::string& name, const platform::ml::GraphBuilder& graph) {
    if (fs::path(name).extension() != ".mlpackage")
        throw ToneSpeechError("model set entry \"" + name + "\" is not a \".mlpackage\" folder");
    return graph.writePackage(place(name));
}

void ModelSetWriter::writeText(const std::string& name, const std::string& text) {
    tools::writeText(place(name), text);
}

void ModelSetWriter::writeVocabularyArray(const std::string& name, const std::vector<std::string>& pieces) {
    std::string json = "[";
    // A separator goes before every piece except the first, so {"a","b"} gives ["a", "b"] and an
    // empty vector gives [].
    for (std::size_t index = 0; index < pieces.size(); ++index) json += (index ? ", " : "") + jsonString(pieces[index]);
    writeText(name, json + "]\n");
}

void ModelSetWriter::writeVocabularyObject(const std::string& name, const std::map<std::int64_t, std::string>& pieces) {
    std::string json = "{";
    bool first = true;
    for (const auto& [id, piece] : pieces) {
        // The map iterates in ascending id order and JSON keys must be strings, so {0:"a", -1:"b"}
        // becomes {"-1": "b", "0": "a"}.
        json += (first ? "" : ", ") + jsonString(std::to_string(id)) + ": " + jsonString(piece);
        first = false;
    }
    writeText(name, json + "}\n");
}

fs::path ModelSetWriter::commit() {
    // A repeated commit returns the folder without writing anything again.
    if (committed_) return target_;
    // As makeModelFolder's expected marker: a repository that follows "main"
    // keeps none (the hub accepts a missing marker only for "main").
    const std::string revision = sonvex::revision(repo_);
    // The marker is written into staging before the move, so it arrives together with the set.
    if (revision != "main") writeText(".sonvexaudio-revision", revision + "\n");
    // The old set steps aside before the new one moves in, and goes only
    // once the new one is in place.
    fs::path previous = target_;
    previous += ".replaced";
    // Clears a ".replaced" folder left by an interrupted commit, so that the rename below has a
    // free name.
    fs::remove_all(previous);
    if (fs::exists(target_)) fs::rename(target_, previous);
    fs::rename(staging_, target_);
    // Set right after the move, so a failure while removing the old set still leaves the new set
    // committed.
    committed_ = true;
    fs::remove_all(previous);
    return target_;
}

std::string ModelSetWriter::jsonString(const std::string& text) {
    std::string quoted = "\"";
    for (const char c : text) {
        switch (c) {
            case '"':
                quoted += "\\\"";
                break;
            case '\\':
                quoted += "\\\\";
                break;
            case '\n':
                quoted += "\\n";
                break;
            case '\r':
                quoted += "\\r";
                break;
            case '\t':
                quoted += "\\t";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    // Eight bytes hold the six-character escape plus its terminator.
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
                    quoted += escaped;
                } else {
                    quoted += c;
                }
        }
    }
    return quoted + "\"";
}

}  // namespace korvane::tone
