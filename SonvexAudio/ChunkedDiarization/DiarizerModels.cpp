/*
 * Finds, downloads when needed, and loads the diarizer's segmentation and embedding models, then
 * returns them with the seconds the work took. The hub path works in four steps. It settles on a
 * folder, given or default, and supplies a default configuration when none is passed. It then asks
 * ModelHub for both named files under that folder's parent. It accepts the result only when both
 * entries are present and non-null. The overload taking two file paths skips the hub and loads
 * each bundle directly with the platform loader.
 */
#include "SonvexAudio/ChunkedDiarization/DiarizerModels.hpp"

#include <chrono>

#include "Platform/ML/MLModel.hpp"
#include "Platform/ML/MLModelConfiguration.hpp"
#include "Platform/System/Environment.hpp"
#include "SonvexAudio/ChunkedDiarization/DiarizerError.hpp"
#include "SonvexAudio/Core/Catalogue/ModelNames.hpp"
#include "SonvexAudio/Core/Catalogue/Repo.hpp"
#include "SonvexAudio/Core/Logging/AppLogger.hpp"
#include "SonvexAudio/Core/ML/MLModelConfigurationUtils.hpp"
#include "SonvexAudio/Core/System/Elapsed.hpp"
#include "SonvexAudio/Hub/ModelHub.hpp"

namespace sonvex {

namespace names = ModelNames::Diarizer;
using platform::ml::MLComputeUnits;
using platform::ml::MLModelConfiguration;

namespace {}  // namespace

// These are the two file names the hub must supply; download looks them up again by the same names
// in the map the hub returns.
std::vector<std::string> DiarizerModels::requiredModelNames() {
    return {std::string(names::segmentationFile), std::string(names::embeddingFile)};
}

std::filesystem::path DiarizerModels::defaultModelsDirectory() {
    return MLModelConfigurationUtils::defaultModelsDirectory(Repo::diarizer);
}

// Each call builds a fresh configuration object, so a caller that changes the one it receives
// affects no other caller.
std::shared_ptr<MLModelConfiguration> DiarizerModels::defaultConfiguration() {
    auto configuration = std::make_shared<MLModelConfiguration>();
    configuration->setAllowLowPrecisionAccumulationOnGPU(true);
    configuration->setComputeUnits(platform::environmentValue("CI") ? MLComputeUnits::cpuAndNeuralEngine
                                                                    : MLComputeUnits::all);
    return configuration;
}

DiarizerModels DiarizerModels::download(const std::optional<std::filesystem::path>& directory,
                                        std::shared_ptr<MLModelConfiguration> configuration,
                                        const ProgressHandler& progressHandler, std::stop_token stopToken) {
    const AppLogger logger("DiarizerModels");
    logger.info("Checking for diarizer models...");
    const auto start = std::chrono::steady_clock::now();
    // The folder is settled here rather than inside the hub because its parent becomes the hub's
    // models root.
    const std::filesystem::path folder = directory ? *directory : defaultModelsDirectory();
    if (!configuration) configuration = defaultConfiguration();
    // The hub keeps the repository's folder inside the models root it is given.
    const std::filesystem::path parent = folder.parent_path();
    // Only the configuration's compute units reach the hub, so other settings such as
    // low-precision GPU accumulation play no part on this path.
    auto loaded = ModelHub::loadModels(Repo::diarizer, requiredModelNames(), parent, configuration->computeUnits(),
                                       std::nullopt, DownloadConfig{}, progressHandler, stopToken);
    DiarizerModels models;
    const auto segmentation = loaded.find(names::segmentationFile);
    const auto embedding = loaded.find(names::embeddingFile);
    // A missing key and a null pointer count the same for either model, so a half-loaded pair
    // never leaves this function.
    if (segmentation == loaded.end() || !segmentation->second || embedding == loaded.end() || !embedding->second)
        throw DiarizerError::modelDownloadFailed();
    models.segmentationModel = segmentation->second;
    models.embeddingModel = embedding->second;
    // The clock started before the folder and the hub call, so the duration covers checking, any
    // download and loading.
    models.compilationDuration = secondsSince(start);
    return models;
}

DiarizerModels DiarizerModels::load(const std::optional<std::filesystem::path>& directory,
                                    std::shared_ptr<MLModelConfiguration> configuration,
                                    const ProgressHandler& progressHandler, std::stop_token stopToken) {
    // This resolves the default folder the same way download would, so a caller gets identical
    // behaviour from either entry point.
    return download(directory ? *directory : defaultModelsDirectory(), std::move(configuration), progressHandler,
                    stopToken);
}

DiarizerModels DiarizerModels::load(const std::filesystem::path& localSegmentationModel,
                                    const std::filesystem::path& localEmbeddingModel,
                                    std::shared_ptr<MLModelConfiguration> configuration) {
    const AppLogger logger("DiarizerModels");
    logger.info("Loading predownloaded models");
    if (!configuration) configuration = defaultConfiguration();
    // The timer starts after the configuration is settled, so the duration covers only the two
    // platform loads.
    const auto start = std::chrono::steady_clock::now();
    DiarizerModels models;
    // Both bundles use one configuration and are loaded segmentation first; an exception from
    // either load propagates and no DiarizerModels is returned.
    models.segmentationModel = platform::ml::MLModel::load(localSegmentationModel, *configuration);
    models.embeddingModel = platform::ml::MLModel::load(localEmbeddingModel, *configuration);
    models.compilationDuration = secondsSince(start);
    return models;
}

}  // namespace sonvex
