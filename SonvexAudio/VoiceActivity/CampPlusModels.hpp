#pragma once

#include "SonvexAudio/Hub/DownloadProgress.hpp"

#include <filesystem>
#include <memory>
#include <stop_token>

namespace platform::ml {
class MLModel;
}

namespace sonvex {

// The two models of the CAM++ speaker embedder: the filter-bank
// preprocessor and the CAM++ network. Immutable once loaded.
struct CampPlusModels {
    std::shared_ptr<const platform::ml::MLModel> preprocessor;
    std::shared_ptr<const platform::ml::MLModel> model;

    // The models' folder ("campplus" under the models root), downloading the
    // repository into it unless both models are there already (or `force`
    // is set, which removes the folder first). Hub errors pass through.
    static std::filesystem::path download(bool force = false, const ProgressHandler& progressHandler = {},
                                          std::stop_token stopToken = {});
    static CampPlusModels downloadAndLoad(const ProgressHandler& progressHandler = {}, std::stop_token stopToken = {});
    // Loads both models from `folder`, compiling a ".mlpackage" when only
    // that form is there; ASRError::processingFailed when neither is.
    static CampPlusModels load(const std::filesystem::path& folder);
    // Both ".mlmodelc" entries exist in `folder` (whatever they hold).
    static bool modelsExist(const std::filesystem::path& folder);
};

}  // namespace sonvex
