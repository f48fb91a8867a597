#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

namespace sonvex {

// The error of the transducer model code: versions, download, loading,
// vocabulary files and per-language sets. what() is the description.
class AsrModelsError : public std::runtime_error {
public:
    enum class Kind { modelNotFound, downloadFailed, loadingFailed, modelCompilationFailed };

    static AsrModelsError modelNotFound(std::string name, std::filesystem::path location);
    static AsrModelsError downloadFailed(std::string text);
    static AsrModelsError loadingFailed(std::string text);
    static AsrModelsError modelCompilationFailed(std::string text);

    Kind kind() const noexcept { return kind_; }
    // The payload text: the model name for modelNotFound, else the text given.
    const std::string& text() const noexcept { return text_; }
    // The location of modelNotFound; empty otherwise.
    const std::filesystem::path& location() const noexcept { return location_; }

private:
    AsrModelsError(Kind kind, std::string text, std::filesystem::path location, const std::string& description);

    Kind kind_;
    std::string text_;
    std::filesystem::path location_;
};

}  // namespace sonvex
