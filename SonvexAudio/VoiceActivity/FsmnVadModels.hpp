#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>

#include "SonvexAudio/Hub/DownloadProgress.hpp"

namespace platform::ml {
class MLModel;
}

namespace sonvex {

// The FSMN detector's model pair: a preprocessor that turns a waveform into
// 400-value frames (one per 160 samples) and a scorer that scores every
// frame. Both are loaded models and never change.
struct FsmnVadModels {
    std::shared_ptr<platform::ml::MLModel> preprocessor;
    std::shared_ptr<platform::ml::MLModel> scorer;

    // Application Support/SonvexAudio/Models.
    static std::filesystem::path defaultModelsDirectory();
    // The repository folder ("fsmn-vad") below a models folder.
    static std::filesystem::path repositoryFolder(const std::filesystem::path& modelsDirectory);

    // Makes the repository folder below `modelsDirectory` (the default one
    // when absent) hold both models and returns it. With `force` the folder
    // is removed and fetched again; without it a folder that holds both
    // compiled models is returned as it is. Download failures are the
    // hub's errors.
    static std::filesystem::path download(bool force = false, const ProgressHandler& progressHandler = {},
                                          const std::optional<std::filesystem::path>& modelsDirectory = std::nullopt,
                                          std::stop_token stopToken = {});
    // Loads both models from a repository folder; a model present only as a
    // source package is compiled first. A folder with neither form throws
    // ASRError::processingFailed("FSMN-VAD model not found: <name>").
    static FsmnVadModels load(const std::filesystem::path& from);
    static FsmnVadModels downloadAndLoad(const ProgressHandler& progressHandler = {},
                                         const std::optional<std::filesystem::path>& modelsDirectory = std::nullopt,
                                         std::stop_token stopToken = {});
    // Whether both compiled models lie directly in `folder`.
    static bool modelsExist(const std::filesystem::path& folder);
};

}  // namespace sonvex
