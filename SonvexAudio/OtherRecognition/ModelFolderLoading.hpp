#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "Platform/ML/MLModelConfiguration.hpp"
#include "SonvexAudio/Core/Catalogue/ModelFileSet.hpp"
#include "SonvexAudio/Core/Catalogue/Repo.hpp"
#include "SonvexAudio/Core/Logging/AppLogger.hpp"
#include "SonvexAudio/Hub/DownloadProgress.hpp"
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

// Whether none of `files` is missing or incomplete in the folder.
bool allPresent(const std::filesystem::path& folder, const ModelFileSet& files);

// The model folder of `repo` under the models root, holding `files`: already
// there, it is returned at once ("<family> models already present at:
// <folder>"); else (and always with `force`, the folder removed first) the
// repository is downloaded with the default settings. Logs under `logger`.
std::filesystem::path download(Repo repo, const std::filesystem::path& modelsRoot,
                               const std::optional<std::string>& variant, const ModelFileSet& files, bool force,
                               std::string_view family, const AppLogger& logger, const ProgressHandler& progressHandler,
                               std::stop_token stopToken);

// The folder's "vocab.json": an array of pieces or an object of decimal ids
// to pieces (ids past the int range are skipped: no logit row reaches them).
// A file that cannot be read throws std::filesystem::filesystem_error; any
// other shape or text that is no JSON throws ASRError::processingFailed
// ("Failed to parse vocab.json (expected array or dict)").
TokenVocabulary loadVocabulary(const std::filesystem::path& folder);

}  // namespace sonvex::ModelFolderLoading
