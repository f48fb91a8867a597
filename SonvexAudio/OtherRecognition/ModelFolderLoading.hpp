#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "Platform/ML/MLModelConfiguration.hpp"
#include "SonvexAudio/Transducer/IdToPieceJson.hpp"

namespace platform::ml {
class MLModel;
}

// What the Paraformer and SenseVoice model sets share when a folder is
// loaded: bundles by bare name, and a "vocab.json" of either form.
namespace sonvex::ModelFolderLoading {

// "<name>.mlmodelc" in the folder, else "<name>.mlpackage" compiled for this
// load; neither: ASRError::processingFailed(notFoundPrefix + name). Errors of
// the compiler and the runtime pass through unchanged.
std::shared_ptr<platform::ml::MLModel> loadModel(const std::filesystem::path& folder, std::string_view name,
                                                 const platform::ml::MLModelConfiguration& configuration,
                                                 std::string_view notFoundPrefix);

// The folder's "vocab.json": an array of pieces or an object of decimal ids
// to pieces (ids past the int range are skipped: no logit row reaches them).
// A file that cannot be read throws std::filesystem::filesystem_error; any
// other shape or text that is no JSON throws ASRError::processingFailed
// ("Failed to parse vocab.json (expected array or dict)").
TokenVocabulary loadVocabulary(const std::filesystem::path& folder);

}  // namespace sonvex::ModelFolderLoading
