#include "SonvexAudio/OtherRecognition/ParaformerModels.hpp"

#include <string>
#include <system_error>

#include "Platform/ML/MLModel.hpp"
#include "SonvexAudio/Core/Catalogue/ModelNames.hpp"
#include "SonvexAudio/Core/Logging/AppLogger.hpp"
#include "SonvexAudio/Core/ML/MLModelConfigurationUtils.hpp"
#include "SonvexAudio/Hub/ModelHub.hpp"
#include "SonvexAudio/OtherRecognition/ModelFolderLoading.hpp"

namespace sonvex {

namespace fs = std::filesystem;
using platform::ml::MLComputeUnits;
using platform::ml::MLModelConfiguration;

namespace {

const AppLogger& logger() {
    static const AppLogger instance("ParaformerModels");
    return instance;
}

std::string_view encoderName(ParaformerPrecision precision) {
    return precision == ParaformerPrecision::int8 ? ModelNames::ParaformerZh::encoderInt8
                                                  : ModelNames::ParaformerZh::encoder;
}

std::string_view decoderName(ParaformerPrecision precision) {
    return precision == ParaformerPrecision::int8 ? ModelNames::ParaformerZh::decoderInt8
                                                  : ModelNames::ParaformerZh::decoder;
}

fs::path modelFolder() {
    return ModelHub::modelFolder(Repo::paraformerLargeZh, ParaformerModels::defaultCacheDirectory());
}

}  // namespace

ModelFileSet ParaformerModels::requiredModels(ParaformerPrecision precision) {
    using namespace ModelNames::ParaformerZh;
    return makeFileSet({preprocessorFile, compiledBundle(encoderName(precision)), cifAlphasFile,
                        compiledBundle(decoderName(precision)), vocabularyFile});
}

fs::path ParaformerModels::defaultCacheDirectory() { return MLModelConfigurationUtils::defaultModelsDirectory(); }

ParaformerModels ParaformerModels::load(const fs::path& folder, ParaformerPrecision precision) {
    // The preprocessor is cheap and stays on the CPU; the others may use the
    // Neural Engine. Callers choose neither.
    MLModelConfiguration cpuOnly;
    cpuOnly.setComputeUnits(MLComputeUnits::cpuOnly);
    MLModelConfiguration neuralEngine;
    neuralEngine.setComputeUnits(MLComputeUnits::cpuAndNeuralEngine);
    constexpr std::string_view notFound = "Paraformer model not found: ";

    ParaformerModels models;
    models.preprocessor =
        ModelFolderLoading::loadModel(folder, ModelNames::ParaformerZh::preprocessor, cpuOnly, notFound);
    models.encoder = ModelFolderLoading::loadModel(folder, encoderName(precision), neuralEngine, notFound);
    models.cifAlphas =
        ModelFolderLoading::loadModel(folder, ModelNames::ParaformerZh::cifAlphas, neuralEngine, notFound);
    models.decoder = ModelFolderLoading::loadModel(folder, decoderName(precision), neuralEngine, notFound);
    models.vocabulary = ModelFolderLoading::loadVocabulary(folder);
    logger().info("Loaded Paraformer (encoder/decoder: " + std::string(rawValue(precision)) +
                  ", vocab: " + std::to_string(models.vocabulary.size()) + ")");
    return models;
}

bool ParaformerModels::modelsExist(const fs::path& folder, ParaformerPrecision precision) {
    for (const auto& name : requiredModels(precision)) {
        if (ModelHub::isModelMissingOrIncomplete(name, folder)) return false;
    }
    return true;
}

fs::path ParaformerModels::download(ParaformerPrecision precision, bool force, const ProgressHandler& progressHandler,
                                    std::stop_token stopToken) {
    const fs::path base = defaultCacheDirectory();
    const fs::path folder = modelFolder();
    if (force) {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    } else if (modelsExist(folder, precision)) {
        logger().info("Paraformer models already present at: " + folder.string());
        return folder;
    }
    logger().info("Downloading Paraformer models from HuggingFace...");
    ModelHub::download(Repo::paraformerLargeZh, base, std::nullopt, requiredModels(precision), DownloadConfig{},
                       progressHandler, std::move(stopToken));
    logger().info("Successfully downloaded Paraformer models");
    return folder;
}

ParaformerModels ParaformerModels::downloadAndLoad(ParaformerPrecision precision,
                                                   const ProgressHandler& progressHandler, std::stop_token stopToken) {
    const fs::path base = defaultCacheDirectory();
    const fs::path folder = modelFolder();
    return ModelHub::loadWithRecovery(
        Repo::paraformerLargeZh, base, requiredModels(precision), std::nullopt, DownloadConfig{}, progressHandler,
        [&] { return load(folder, precision); }, std::move(stopToken));
}

}  // namespace sonvex
