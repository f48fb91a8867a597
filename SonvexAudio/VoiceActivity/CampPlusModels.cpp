/*
 * Finds or downloads the CAM++ repository folder under the default models directory and loads its
 * two models from it. The preprocessor is loaded on the CPU alone and the network on CPU and GPU.
 * Loading needs the folder download() returns, or any folder holding both models. downloadAndLoad
 * chains the two calls.
 */
#include "SonvexAudio/VoiceActivity/CampPlusModels.hpp"

#include "Platform/ML/MLModel.hpp"
#include "Platform/ML/MLModelConfiguration.hpp"
#include "SonvexAudio/Core/Catalogue/ModelNames.hpp"
#include "SonvexAudio/Core/Catalogue/Repo.hpp"
#include "SonvexAudio/Core/Logging/AppLogger.hpp"
#include "SonvexAudio/Core/ML/CompiledModelLoading.hpp"
#include "SonvexAudio/Core/ML/MLModelConfigurationUtils.hpp"
#include "SonvexAudio/Core/Results/ASRError.hpp"
#include "SonvexAudio/Hub/ModelHub.hpp"

#include <system_error>

namespace sonvex {

namespace fs = std::filesystem;
namespace ml = platform::ml;

namespace {

const AppLogger& logger() {
    // A function-local static, created on first use and shared by every call.
    static const AppLogger shared("CampPlusModels");
    return shared;
}

std::shared_ptr<const ml::MLModel> loadByName(const fs::path& folder, std::string_view name,
                                              ml::MLComputeUnits computeUnits) {
    ml::MLModelConfiguration configuration;
    configuration.setComputeUnits(computeUnits);
    auto model = loadBundleOrPackage(folder, name, configuration);
    // A null result from the loader means neither model form was found, and it is reported with
    // the model's name.
    if (!model) throw ASRError::processingFailed("CAM++ model not found: " + std::string(name));
    return model;
}

}  // namespace

fs::path CampPlusModels::download(bool force, const ProgressHandler& progressHandler, std::stop_token stopToken) {
    const fs::path root = MLModelConfigurationUtils::defaultModelsDirectory();
    const fs::path folder = root / folderName(Repo::campPlus);
    if (force) {
        // Errors while removing are ignored, and the download goes ahead either way.
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    } else if (modelsExist(folder)) {
        logger().info("CAM++ models already present at: " + folder.string());
        return folder;
    }
    logger().info("Downloading CAM++ models from HuggingFace...");
    // Downloads into the models root. The returned folder is the repository's own folder within
    // it.
    ModelHub::download(Repo::campPlus, root, std::nullopt, {}, DownloadConfig{}, progressHandler, std::move(stopToken));
    return folder;
}

CampPlusModels CampPlusModels::downloadAndLoad(const ProgressHandler& progressHandler, std::stop_token stopToken) {
    return load(download(false, progressHandler, std::move(stopToken)));
}

CampPlusModels CampPlusModels::load(const fs::path& folder) {
    CampPlusModels models;
    models.preprocessor = loadByName(folder, ModelNames::CampPlus::preprocessor, ml::MLComputeUnits::cpuOnly);
    models.model = loadByName(folder, ModelNames::CampPlus::model, ml::MLComputeUnits::cpuAndGPU);
    logger().info("Loaded CAM++ speaker-embedding models");
    return models;
}

bool CampPlusModels::modelsExist(const fs::path& folder) {
    // With an error_code, a filesystem failure makes exists return false, so the models are
    // reported missing rather than an exception being thrown.
    std::error_code error;
    return fs::exists(folder / ModelNames::CampPlus::preprocessorFile, error) &&
           fs::exists(folder / ModelNames::CampPlus::modelFile, error);
}

}  // namespace sonvex
