/*
 * Finds, downloads and loads the Canary bundles. download picks the canary-1b-v2 folder under the
 * models root. It returns early when every required name is present, unless forced, which deletes
 * the folder first; otherwise it fetches the precision's variant through ModelHub. load then opens
 * the preprocessor, encoder, decoder and projection with their own compute units and reads the
 * vocabulary file. downloadAndLoad chains the two.
 */
#include "SonvexAudio/OtherRecognition/CanaryModels.hpp"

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
    // A function-local static is built on first use, and the language makes that initialisation
    // thread-safe.
    static const AppLogger instance("CanaryModels");
    return instance;
}

std::string_view encoderName(CanaryPrecision precision) {
    switch (precision) {
        case CanaryPrecision::fp16:
            return ModelNames::Canary::encoder;
        case CanaryPrecision::int8:
            return ModelNames::Canary::encoderInt8;
        case CanaryPrecision::int4:
            // int4, and any value outside the enum, falls through to the int4 name after the
            // switch, so the function always returns a name.
            break;
    }
    return ModelNames::Canary::encoderInt4;
}

std::string_view decoderName(CanaryPrecision precision) {
    switch (precision) {
        case CanaryPrecision::fp16:
            return ModelNames::Canary::decoder;
        case CanaryPrecision::int8:
            return ModelNames::Canary::decoderInt8;
        case CanaryPrecision::int4:
            // As in encoderName, every value but fp16 and int8 ends at the int4 name.
            break;
    }
    return ModelNames::Canary::decoderInt4;
}

MLModelConfiguration configurationOn(MLComputeUnits units) {
    MLModelConfiguration configuration;
    configuration.setComputeUnits(units);
    return configuration;
}

}  // namespace

ModelFileSet CanaryModels::requiredModels(CanaryPrecision precision) {
    return ModelNames::Canary::requiredModels(precision);
}

fs::path CanaryModels::defaultCacheDirectory() { return MLModelConfigurationUtils::defaultModelsDirectory(); }

CanaryModels CanaryModels::load(const fs::path& folder, CanaryPrecision precision) {
    const auto cpuOnly = configurationOn(MLComputeUnits::cpuOnly);
    // The int8 weights run on the CPU; the others may use the Neural Engine.
    const auto encoderDecoder = configurationOn(
        precision == CanaryPrecision::int8 ? MLComputeUnits::cpuOnly : MLComputeUnits::cpuAndNeuralEngine);
    const auto projection = configurationOn(MLComputeUnits::cpuAndNeuralEngine);
    constexpr std::string_view notFound = "Canary model not found: ";

    CanaryModels models;
    // Bundles load in pipeline order; the first failure throws, and the bundles already loaded are
    // released along with `models`.
    models.preprocessor = ModelFolderLoading::loadModel(folder, ModelNames::Canary::preprocessor, cpuOnly, notFound);
    models.encoder = ModelFolderLoading::loadModel(folder, encoderName(precision), encoderDecoder, notFound);
    models.decoder = ModelFolderLoading::loadModel(folder, decoderName(precision), encoderDecoder, notFound);
    models.projection = ModelFolderLoading::loadModel(folder, ModelNames::Canary::projection, projection, notFound);
    // The tokenizer is built last, from the vocabulary file in the same folder; its errors pass
    // out unchanged.
    models.tokenizer = std::make_shared<const Tokenizer>(folder / ModelNames::Canary::vocabularyFile);
    logger().info("Loaded Canary (encoder/decoder: " + std::string(toString(precision)) + ")");
    return models;
}

bool CanaryModels::modelsExist(const fs::path& folder, CanaryPrecision precision) {
    for (const auto& name : requiredModels(precision)) {
        std::error_code error;
        // The error_code overload never throws; a path that cannot be checked counts as missing,
        // so download fetches again.
        if (!fs::exists(folder / name, error)) return false;
    }
    return true;
}

fs::path CanaryModels::download(CanaryPrecision precision, bool force, const ProgressHandler& progressHandler,
                                std::stop_token stopToken) {
    const fs::path root = defaultCacheDirectory();
    const fs::path folder = ModelHub::modelFolder(Repo::canary1bV2, root);
    if (force) {
        // Removal errors are ignored; the download below runs either way.
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    } else if (modelsExist(folder, precision)) {
        logger().info("Canary models already present at: " + folder.string());
        return folder;
    }
    const std::string variant(toString(precision));
    logger().info("Downloading Canary models (" + variant + ") from HuggingFace...");
    // The precision's name selects the variant to fetch; the folder returned is the same path
    // computed above.
    ModelHub::download(Repo::canary1bV2, root, variant, {}, DownloadConfig{}, progressHandler, std::move(stopToken));
    logger().info("Successfully downloaded Canary models");
    return folder;
}

CanaryModels CanaryModels::downloadAndLoad(CanaryPrecision precision, const ProgressHandler& progressHandler,
                                           std::stop_token stopToken) {
    // force is false, so files already present are loaded without a new download.
    return load(download(precision, false, progressHandler, std::move(stopToken)), precision);
}

}  // namespace sonvex
