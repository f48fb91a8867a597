/*
 * Finds, downloads and loads the FSMN detector's two models. download gives back the repository
 * folder below a models root and only fetches when forced or when a compiled model is missing.
 * load then builds each model from that folder, the preprocessor on the CPU and the scorer on the
 * CPU and neural engine. downloadAndLoad runs the two steps in that order.
 */
#include "SonvexAudio/VoiceActivity/FsmnVadModels.hpp"

#include <system_error>

#include "Platform/ML/MLModel.hpp"
#include "Platform/ML/MLModelConfiguration.hpp"
#include "SonvexAudio/Core/Catalogue/ModelNames.hpp"
#include "SonvexAudio/Core/Catalogue/Repo.hpp"
#include "SonvexAudio/Core/Logging/AppLogger.hpp"
#include "SonvexAudio/Core/ML/CompiledModelLoading.hpp"
#include "SonvexAudio/Core/ML/MLModelConfigurationUtils.hpp"
#include "SonvexAudio/Core/Results/ASRError.hpp"
#include "SonvexAudio/Hub/ModelHub.hpp"

namespace sonvex {
namespace {

namespace fs = std::filesystem;
namespace names = ModelNames::FsmnVad;
using platform::ml::MLComputeUnits;

const AppLogger& modelsLogger() {
    static const AppLogger logger("FsmnVadModels");
    return logger;
}

// Filesystem errors are reported as absence rather than thrown, so an unreadable path leads to a
// download.
bool isPresent(const fs::path& path) {
    std::error_code error;
    return fs::exists(path, error);
}

// The compiled bundle of `baseName` in the folder, or its source package
// compiled into a temporary folder (removed once the model is loaded).
std::shared_ptr<platform::ml::MLModel> loadModel(const fs::path& folder, std::string_view baseName,
                                                 MLComputeUnits computeUnits) {
    platform::ml::MLModelConfiguration configuration;
    configuration.setComputeUnits(computeUnits);
    // Returns null when the folder holds neither the compiled bundle nor the source package.
    auto model = loadBundleOrPackage(folder, baseName, configuration);
    if (!model) throw ASRError::processingFailed("FSMN-VAD model not found: " + std::string(baseName));
    return model;
}

}  // namespace

fs::path FsmnVadModels::defaultModelsDirectory() { return MLModelConfigurationUtils::defaultModelsDirectory(); }

fs::path FsmnVadModels::repositoryFolder(const fs::path& modelsDirectory) {
    return ModelHub::modelFolder(Repo::fsmnVad, modelsDirectory);
}

bool FsmnVadModels::modelsExist(const fs::path& folder) {
    return isPresent(folder / std::string(names::preprocessorFile)) &&
           isPresent(folder / std::string(names::scorerFile));
}

fs::path FsmnVadModels::download(bool force, const ProgressHandler& progressHandler,
                                 const std::optional<fs::path>& modelsDirectory, std::stop_token stopToken) {
    // The hub downloads into the models root, and the repository folder is derived from that root.
    const fs::path models = modelsDirectory ? *modelsDirectory : defaultModelsDirectory();
    const fs::path folder = repositoryFolder(models);
    if (force) {
        std::error_code ignored;
        // Removal errors are ignored; a folder that survives is handed to the hub as it is.
        fs::remove_all(folder, ignored);
    } else if (modelsExist(folder)) {
        modelsLogger().info("FSMN-VAD models already present at: " + folder.string());
        return folder;
    }
    modelsLogger().info("Downloading FSMN-VAD models from HuggingFace...");
    // Both branches that reach this call return the same repository folder once the hub has
    // finished.
    ModelHub::download(Repo::fsmnVad, models, std::nullopt, {}, DownloadConfig{}, progressHandler,
                       std::move(stopToken));
    return folder;
}

FsmnVadModels FsmnVadModels::load(const fs::path& from) {
    FsmnVadModels models;
    models.preprocessor = loadModel(from, names::preprocessor, MLComputeUnits::cpuOnly);
    models.scorer = loadModel(from, names::scorer, MLComputeUnits::cpuAndNeuralEngine);
    modelsLogger().info("Loaded FSMN-VAD models");
    return models;
}

FsmnVadModels FsmnVadModels::downloadAndLoad(const ProgressHandler& progressHandler,
                                             const std::optional<fs::path>& modelsDirectory,
                                             std::stop_token stopToken) {
    return load(download(false, progressHandler, modelsDirectory, std::move(stopToken)));
}

}  // namespace sonvex
