/*
 * Builds AsrModelsError values through four factories. Each factory formats the what() description
 * from its text, then stores the kind and the text through the private constructor. Only
 * modelNotFound also stores a location.
 */
#include "SonvexAudio/Transducer/AsrModelsError.hpp"

#include <utility>

namespace sonvex {

AsrModelsError::AsrModelsError(Kind kind, std::string text, std::filesystem::path location,
                               const std::string& description)
    : std::runtime_error(description), kind_(kind), text_(std::move(text)), location_(std::move(location)) {}

// The description is built before name and location are moved into the error. Example: name
// "Decoder.mlmodelc" at "dir" gives "ASR model 'Decoder.mlmodelc' not found at: dir".
AsrModelsError AsrModelsError::modelNotFound(std::string name, std::filesystem::path location) {
    const std::string description = "ASR model '" + name + "' not found at: " + location.string();
    return AsrModelsError(Kind::modelNotFound, std::move(name), std::move(location), description);
}

AsrModelsError AsrModelsError::downloadFailed(std::string text) {
    const std::string description = "Failed to download ASR models: " + text;
    return AsrModelsError(Kind::downloadFailed, std::move(text), {}, description);
}

AsrModelsError AsrModelsError::loadingFailed(std::string text) {
    const std::string description = "Failed to load ASR models: " + text;
    return AsrModelsError(Kind::loadingFailed, std::move(text), {}, description);
}

// The only description that appends advice after the text; text() still returns the text alone.
AsrModelsError AsrModelsError::modelCompilationFailed(std::string text) {
    const std::string description =
        "Failed to compile ASR models: " + text + ". Try deleting the models and re-downloading.";
    return AsrModelsError(Kind::modelCompilationFailed, std::move(text), {}, description);
}

}  // namespace sonvex
