/*
 * Loads and fetches the Paraformer model set. requiredModels names the five files a complete
 * folder needs for a precision, and modelsExist, download and downloadAndLoad all pass that set to
 * the shared folder and hub helpers. load builds the record from a folder: the preprocessor runs
 * on the CPU only, and the encoder, CIF weight model and decoder run on the CPU and Neural Engine.
 * downloadAndLoad resolves the fixed cache folder first. It then hands the hub a closure that
 * calls load, so the hub can delete the folder, fetch it again and retry the load.
 */
#include "SonvexAudio/OtherRecognition/ParaformerModels.hpp"

#include <string>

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

// Only the int8 precision picks the int8 bundle name; any other value gets the default name.
// decoderName below follows the same rule.
std::string_view encoderName(ParaformerPrecision precision) {
    return precision == ParaformerPrecision::int8 ? ModelNames::ParaformerZh::encoderInt8
                                                  : ModelNames::ParaformerZh::encoder;
}

std::string_view decoderName(ParaformerPrecision precision) {
    return precision == ParaformerPrecision::int8 ? ModelNames::ParaformerZh::decoderInt8
                                                  : ModelNames::ParaformerZh::decoder;
}

// Folder of the fixed repo under the default models root; downloadAndLoad reads from here.
fs::path modelFolder() {
    return ModelHub::modelFolder(Repo::paraformerLargeZh, ParaformerModels::defaultCacheDirectory());
}

}  // namespace

ModelFileSet ParaformerModels::requiredModels(ParaformerPrecision precision) {
    using namespace ModelNames::ParaformerZh;
    // Only the encoder and decoder entries change with precision, so fp16 and int8 sets share the
    // other three names.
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
    // Prefix of the error a missing bundle raises; the header gives the full message as this text
    // plus the bundle name.
    constexpr std::string_view notFound = "Paraformer model not found: ";

    ParaformerModels models;
    models.preprocessor =
        ModelFolderLoading::loadModel(folder, ModelNames::ParaformerZh::preprocessor, cpuOnly, notFound);
    // Bundles load in a fixed order. An error from any loadModel call leaves this function, so no
    // record with only some models set is returned.
    models.encoder = ModelFolderLoading::loadModel(folder, encoderName(precision), neuralEngine, notFound);
    models.cifAlphas =
        ModelFolderLoading::loadModel(folder, ModelNames::ParaformerZh::cifAlphas, neuralEngine, notFound);
    models.decoder = ModelFolderLoading::loadModel(folder, decoderName(precision), neuralEngine, notFound);
    models.vocabulary = ModelFolderLoading::loadVocabulary(folder);
    // The vocabulary size goes into the log so a truncated or wrong vocab.json shows up there.
    logger().info("Loaded Paraformer (encoder/decoder: " + std::string(rawValue(precision)) +
                  ", vocab: " + std::to_string(models.vocabulary.size()) + ")");
    return models;
}

bool ParaformerModels::modelsExist(const fs::path& folder, ParaformerPrecision precision) {
    return ModelFolderLoading::allPresent(folder, requiredModels(precision));
}

fs::path ParaformerModels::download(ParaformerPrecision precision, bool force, const ProgressHandler& progressHandler,
                                    std::stop_token stopToken) {
    // The repo and cache root are fixed, so each precision downloads into the same model folder;
    // `force` is passed on to the shared helper.
    return ModelFolderLoading::download(Repo::paraformerLargeZh, defaultCacheDirectory(), std::nullopt,
                                        requiredModels(precision), force, "Paraformer", logger(), progressHandler,
                                        std::move(stopToken));
}

ParaformerModels ParaformerModels::downloadAndLoad(ParaformerPrecision precision,
                                                   const ProgressHandler& progressHandler, std::stop_token stopToken) {
    const fs::path base = defaultCacheDirectory();
    const fs::path folder = modelFolder();
    // The closure captures `folder` and `precision` by reference, which holds only while
    // loadWithRecovery calls it before this function returns.
    return ModelHub::loadWithRecovery(
        Repo::paraformerLargeZh, base, requiredModels(precision), std::nullopt, DownloadConfig{}, progressHandler,
        [&] { return load(folder, precision); }, std::move(stopToken));
}

}  // namespace sonvex
