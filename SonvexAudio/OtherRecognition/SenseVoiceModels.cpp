/*
 * Locates, checks, downloads and loads the SenseVoice model folder. requiredModels names the three
 * files of a precision, and modelsExist, download and downloadAndLoad all check against that one
 * set, so a complete folder holds what load opens. load builds the record with the preprocessor
 * held to the CPU and the encoder on the compute units its precision picks. downloadAndLoad hands
 * load to the hub as a callback to run on the folder it makes complete. Every path comes from
 * defaultCacheDirectory, and one lazily built logger serves load and download.
 */
#include "SonvexAudio/OtherRecognition/SenseVoiceModels.hpp"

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

// A function-local static is built on the first call, once even when first calls race, so every
// caller logs through one instance.
const AppLogger& logger() {
    static const AppLogger instance("SenseVoiceModels");
    return instance;
}

fs::path modelFolder() {
    return ModelHub::modelFolder(Repo::senseVoiceSmall, SenseVoiceModels::defaultCacheDirectory());
}

}  // namespace

ModelFileSet SenseVoiceModels::requiredModels(SenseVoiceEncoderPrecision precision) {
    return makeFileSet({ModelNames::SenseVoice::preprocessorFile, compiledBundle(encoderModelName(precision)),
                        ModelNames::SenseVoice::vocabularyFile});
}

fs::path SenseVoiceModels::defaultCacheDirectory() { return MLModelConfigurationUtils::defaultModelsDirectory(); }

SenseVoiceModels SenseVoiceModels::load(const fs::path& folder, SenseVoiceEncoderPrecision precision) {
    MLModelConfiguration preprocessorConfiguration;
    preprocessorConfiguration.setComputeUnits(MLComputeUnits::cpuOnly);
    MLModelConfiguration encoderConfiguration;
    // Only the encoder's compute units depend on the precision; the preprocessor above stays on
    // the CPU for every precision.
    encoderConfiguration.setComputeUnits(encoderComputeUnits(precision));
    constexpr std::string_view notFound = "SenseVoice model not found: ";

    SenseVoiceModels models;
    models.preprocessor = ModelFolderLoading::loadModel(folder, ModelNames::SenseVoice::preprocessor,
                                                        preprocessorConfiguration, notFound);
    // Each loadModel call is given notFound as its message prefix, so a missing encoder stops load
    // before the vocabulary is read.
    models.encoder = ModelFolderLoading::loadModel(folder, encoderModelName(precision), encoderConfiguration, notFound);
    models.vocabulary = ModelFolderLoading::loadVocabulary(folder);
    logger().info("Loaded SenseVoice (encoder: " + std::string(rawValue(precision)) +
                  ", vocab: " + std::to_string(models.vocabulary.size()) + ")");
    return models;
}

bool SenseVoiceModels::modelsExist(const fs::path& folder, SenseVoiceEncoderPrecision precision) {
    return ModelFolderLoading::allPresent(folder, requiredModels(precision));
}

fs::path SenseVoiceModels::download(SenseVoiceEncoderPrecision precision, bool force,
                                    const ProgressHandler& progressHandler, std::stop_token stopToken) {
    return ModelFolderLoading::download(Repo::senseVoiceSmall, defaultCacheDirectory(),
                                        std::string(rawValue(precision)), requiredModels(precision), force,
                                        "SenseVoice", logger(), progressHandler, std::move(stopToken));
}

SenseVoiceModels SenseVoiceModels::downloadAndLoad(SenseVoiceEncoderPrecision precision,
                                                   const ProgressHandler& progressHandler, std::stop_token stopToken) {
    const fs::path base = defaultCacheDirectory();
    const fs::path folder = modelFolder();
    // The callback takes folder and precision by reference, both locals of this call; folder comes
    // from the same repo and base that the hub is given here.
    return ModelHub::loadWithRecovery(
        Repo::senseVoiceSmall, base, requiredModels(precision), std::string(rawValue(precision)), DownloadConfig{},
        progressHandler, [&] { return load(folder, precision); }, std::move(stopToken));
}

}  // namespace sonvex
