/*
 * Builds the models an ASR session needs, either through ModelHub, which fetches and loads each
 * model group, or straight from files in one local directory. load chooses a fused or split front
 * end from the version. It loads the preprocessor, plus the encoder and its optional ladder of
 * fixed-length functions, then the decoder, the joint and, for fused versions, an optional CTC
 * head, and last the vocabulary, which must cover every id below the blank. A required model that
 * is absent raises AsrModelsError::loadingFailed, while optional ones only log. loadFromCache and
 * loadWithAutoRecovery only pick a folder, version and int8 precision before calling load.
 */
#include "Platform/ML/MLModel.hpp"
#include "SonvexAudio/Core/Logging/AppLogger.hpp"
#include "SonvexAudio/Core/ML/MLModelConfigurationUtils.hpp"
#include "SonvexAudio/Hub/ModelHub.hpp"
#include "SonvexAudio/Transducer/AsrModels.hpp"
#include "SonvexAudio/Transducer/AsrModelsError.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace sonvex {

namespace fs = std::filesystem;
using platform::ml::MLComputeUnits;
using platform::ml::MLModel;
using platform::ml::MLModelConfiguration;

namespace {

// Name of the optional CTC head model, looked for in the repository folder by load and in the
// given directory by loadLocal.
constexpr std::string_view ctcHeadFile = "CtcHead.mlmodelc";

// Only v3 asks the hub for a precision-specific variant, named by the precision's text; every
// other version takes nullopt, the hub's default.
std::optional<std::string> hubVariant(AsrModelVersion version, ParakeetEncoderPrecision precision) {
    if (version == AsrModelVersion::v3) return std::string(toString(precision));
    return std::nullopt;
}

// One hub step: the model group `name`, fetched and loaded on `units`.
std::shared_ptr<MLModel> hubStep(Repo repo, const std::string& name, const fs::path& parent, MLComputeUnits units,
                                 const std::optional<std::string>& variant, const ProgressHandler& progressHandler,
                                 std::stop_token stopToken) {
    auto loaded = ModelHub::loadModels(repo, {name}, parent, units, variant, DownloadConfig{}, progressHandler,
                                       std::move(stopToken));
    // When the returned map has no entry for `name`, the step yields nullptr instead of throwing,
    // leaving the caller to decide whether that model was required.
    const auto found = loaded.find(name);
    return found == loaded.end() ? nullptr : found->second;
}

// Seconds as a decimal number: "5.0", "12.5".
std::string secondsText(double seconds) {
    char text[64];
    // Whole finite values below 1e15 in magnitude print with one decimal, so 5 gives "5.0";
    // anything else, such as 12.5 or infinity, uses %.17g, enough digits to read back the same
    // double, so 12.5 gives "12.5".
    if (std::isfinite(seconds) && std::floor(seconds) == seconds && std::fabs(seconds) < 1e15) {
        std::snprintf(text, sizeof text, "%.1f", seconds);
    } else {
        std::snprintf(text, sizeof text, "%.17g", seconds);
    }
    return text;
}

}  // namespace

// Used by load and loadLocal when the caller passes no configuration: CPU plus Neural Engine, with
// low-precision GPU accumulation allowed.
MLModelConfiguration AsrModels::defaultConfiguration() {
    MLModelConfiguration configuration;
    configuration.setAllowLowPrecisionAccumulationOnGPU(true);
    configuration.setComputeUnits(MLComputeUnits::cpuAndNeuralEngine);
    return configuration;
}

MLModelConfiguration AsrModels::optimizedConfiguration(bool enableFP16) {
    MLModelConfiguration configuration;
    // With the CI environment variable set to any value, inference is pinned to the CPU; otherwise
    // it runs on CPU plus Neural Engine.
    configuration.setComputeUnits(std::getenv("CI") != nullptr ? MLComputeUnits::cpuOnly
                                                               : MLComputeUnits::cpuAndNeuralEngine);
    configuration.setAllowLowPrecisionAccumulationOnGPU(enableFP16);
    return configuration;
}

AsrModels AsrModels::load(const fs::path& from, const std::optional<MLModelConfiguration>& configuration,
                          AsrModelVersion version, ParakeetEncoderPrecision encoderPrecision,
                          std::optional<MLComputeUnits> encoderComputeUnits, const ProgressHandler& progressHandler,
                          std::stop_token stopToken) {
    // The platform check runs before anything is fetched or loaded.
    checkPlatformSupport(version);
    logger().info("Loading ASR models from: " + from.string());
    const MLModelConfiguration config = configuration.value_or(defaultConfiguration());
    // Models live in the repository folder named after the version's repo, a sibling of `from`;
    // each hub step is given that folder's parent.
    const fs::path repositoryFolderPath = repositoryFolder(from, version);
    const fs::path parent = repositoryFolderPath.parent_path();
    const Repo repo = AsrModelVersions::repo(version);
    const auto variant = hubVariant(version, encoderPrecision);

    std::vector<ModelSpec> frontEnd;
    // Fused versions load only the preprocessor, on the configured units. Split versions pin the
    // preprocessor to the CPU and load the encoder for the chosen precision, on units resolved
    // from the configuration and the caller's override. The encoder is pushed last, which the
    // lookup below relies on.
    if (AsrModelVersions::hasFusedEncoder(version)) {
        frontEnd.push_back({std::string(AsrModelVersions::preprocessorFileName), config.computeUnits()});
    } else {
        frontEnd.push_back({std::string(AsrModelVersions::preprocessorFileName), MLComputeUnits::cpuOnly});
        frontEnd.push_back({*AsrModelVersions::encoderFileName(version, encoderPrecision),
                            resolveEncoderComputeUnits(version, config.computeUnits(), encoderComputeUnits)});
    }
    // Front-end models that loaded, keyed by file name. A missing one is reported only after the
    // loop, so every step is tried first. std::less<> lets find compare against the file-name
    // constants without first building a std::string.
    std::map<std::string, std::shared_ptr<MLModel>, std::less<>> kept;
    for (const auto& entry : frontEnd) {
        if (auto model =
                hubStep(repo, entry.fileName, parent, entry.computeUnits, variant, progressHandler, stopToken)) {
            logger().info("Loaded " + entry.fileName +
                          " with compute units: " + std::string(platform::ml::toString(entry.computeUnits)));
            kept.emplace(entry.fileName, std::move(model));
        }
    }
    AsrModels models;
    models.version = version;
    models.configuration = config;
    const auto preprocessor = kept.find(AsrModelVersions::preprocessorFileName);
    // The preprocessor is required on both paths.
    if (preprocessor == kept.end()) throw AsrModelsError::loadingFailed("Failed to load preprocessor model");
    models.preprocessor = preprocessor->second;
    if (!AsrModelVersions::hasFusedEncoder(version)) {
        // On the split path the last front-end entry is the encoder, so its file name and units
        // are the ones the ladder must use.
        const auto& encoderSpec = frontEnd.back();
        const auto encoder = kept.find(encoderSpec.fileName);
        if (encoder == kept.end()) {
            throw AsrModelsError::loadingFailed("Failed to load encoder model (required for split frontend)");
        }
        models.encoder = encoder->second;
        // The ladder is read from the folder the encoder was loaded from.
        models.encoderLadder =
            loadEncoderLadder(repositoryFolderPath / encoderSpec.fileName, encoderSpec.computeUnits, models.encoder);
        // Logs the ladder's durations in order, for example "Encoder ladder: 5.0 s, 12.5 s". An
        // empty ladder, such as on an older OS or with no enc_ functions, logs nothing.
        if (!models.encoderLadder.empty()) {
            std::string line = "Encoder ladder: ";
            for (std::size_t index = 0; index < models.encoderLadder.size(); ++index) {
                if (index > 0) line += ", ";
                line += secondsText(models.encoderLadder[index].seconds) + " s";
            }
            logger().info(line);
        }
    }

    const std::string decoderFile = AsrModelVersions::decoderFileName(version);
    // Decoder and joint are always required, on the configured units and with the same variant as
    // the front end.
    models.decoder = hubStep(repo, decoderFile, parent, config.computeUnits(), variant, progressHandler, stopToken);
    if (!models.decoder) throw AsrModelsError::loadingFailed("Failed to load decoder model");

    const std::string jointFile = AsrModelVersions::jointFileName(version);
    models.joint = hubStep(repo, jointFile, parent, config.computeUnits(), variant, progressHandler, stopToken);
    if (!models.joint) {
        std::string text = "Failed to load joint model " + jointFile;
        // Only v3-family versions add the hint about deleting the models directory.
        if (AsrModelVersions::isV3Family(version)) {
            text += " (required for v3; delete the models directory to force a fresh download)";
        }
        throw AsrModelsError::loadingFailed(text);
    }
    logger().info("Loaded " + jointFile);

    // Only fused versions take a CTC head, and it is optional. The local copy is tried first, with
    // a configuration that sets compute units only; otherwise the parakeetCtc110m hub repo is
    // tried with no variant. Any exception along the way is logged and leaves ctcHead null, so
    // loading goes on.
    if (AsrModelVersions::hasFusedEncoder(version)) {
        try {
            const fs::path local = repositoryFolderPath / ctcHeadFile;
            // exists reports errors through `ignored`, so an unreadable path counts as absent
            // instead of throwing.
            std::error_code ignored;
            if (fs::exists(local, ignored)) {
                MLModelConfiguration headConfiguration;
                headConfiguration.setComputeUnits(config.computeUnits());
                try {
                    models.ctcHead = MLModel::load(local, headConfiguration);
                    logger().info("[Beta] Loaded CTC head model from local directory");
                } catch (const std::exception&) {
                    logger().warning("CTC head model found but failed to load: " + local.string());
                }
            }
            if (!models.ctcHead) {
                models.ctcHead = hubStep(Repo::parakeetCtc110m, std::string(ctcHeadFile), parent, config.computeUnits(),
                                         std::nullopt, progressHandler, stopToken);
                if (models.ctcHead) logger().info("[Beta] Loaded CTC head model from HF repo");
            }
        } catch (const std::exception& error) {
            logger().warning(std::string("CTC head model not available: ") + error.what());
            models.ctcHead = nullptr;
        }
    }

    // The vocabulary is read from the same repository folder and checked last, after every model
    // has loaded.
    models.vocabulary = loadVocabulary(from, version);
    requireCompleteVocabulary(models.vocabulary, version);
    logger().info("Successfully loaded all ASR models with optimized compute units");
    return models;
}

AsrModels AsrModels::loadFromCache(const std::optional<MLModelConfiguration>& configuration, AsrModelVersion version,
                                   std::optional<MLComputeUnits> encoderComputeUnits,
                                   const ProgressHandler& progressHandler, std::stop_token stopToken) {
    // Uses the default models directory of the version's repo and always the int8 encoder.
    return load(MLModelConfigurationUtils::defaultModelsDirectory(AsrModelVersions::repo(version)), configuration,
                version, ParakeetEncoderPrecision::int8, encoderComputeUnits, progressHandler, std::move(stopToken));
}

AsrModels AsrModels::loadWithAutoRecovery(const std::optional<fs::path>& from,
                                          const std::optional<MLModelConfiguration>& configuration,
                                          std::optional<MLComputeUnits> encoderComputeUnits,
                                          const ProgressHandler& progressHandler, std::stop_token stopToken) {
    // Always v3 with the int8 encoder; `from` defaults to the parakeetV3 models directory.
    const fs::path folder = from.value_or(MLModelConfigurationUtils::defaultModelsDirectory(Repo::parakeetV3));
    return load(folder, configuration, AsrModelVersion::v3, ParakeetEncoderPrecision::int8, encoderComputeUnits,
                progressHandler, std::move(stopToken));
}

std::shared_ptr<MLModel> AsrModels::loadModelFile(const std::string& name, MLComputeUnits computeUnits,
                                                  const fs::path& directory,
                                                  const MLModelConfiguration& configuration) {
    // Nothing is fetched here: a missing file raises modelNotFound with its name and full path.
    // Each model gets a new configuration that copies only the low-precision flag from
    // `configuration`, so each file can run on its own compute units.
    const fs::path url = directory / name;
    std::error_code ignored;
    if (!fs::exists(url, ignored)) throw AsrModelsError::modelNotFound(name, url);
    MLModelConfiguration fresh;
    fresh.setComputeUnits(computeUnits);
    fresh.setAllowLowPrecisionAccumulationOnGPU(configuration.allowLowPrecisionAccumulationOnGPU());
    return MLModel::load(url, fresh);
}

void AsrModels::requireCompleteVocabulary(const TokenVocabulary& vocabulary, AsrModelVersion version) {
    // Every id from 0 up to blank - 1 must have a piece. With a blank of 1024, ids 0 to 1023 are
    // checked in order, stopping at the first gap. An empty vocabulary fails even when the blank
    // is 0.
    const int blank = AsrModelVersions::blankId(version);
    bool complete = !vocabulary.empty();
    for (int id = 0; complete && id < blank; ++id) complete = vocabulary.contains(id);
    if (!complete) throw AsrModelsError::loadingFailed("Local vocabulary must contain every token before the blank ID");
}

AsrModels AsrModels::loadLocal(const fs::path& from, AsrModelVersion version,
                               const std::optional<MLModelConfiguration>& configuration,
                               ParakeetEncoderPrecision encoderPrecision,
                               std::optional<MLComputeUnits> encoderComputeUnits) {
    // Reads everything from `from` itself, not from the sibling repository folder that load uses.
    // The vocabulary is checked before any model is loaded, so a bad one fails early. Split
    // versions put the preprocessor on the CPU as load does. The CTC head is loaded only when its
    // file exists, for any version.
    checkPlatformSupport(version);
    const MLModelConfiguration config = configuration.value_or(defaultConfiguration());
    const MLComputeUnits encoderUnits = resolveEncoderComputeUnits(version, config.computeUnits(), encoderComputeUnits);

    AsrModels models;
    models.version = version;
    models.configuration = config;
    models.vocabulary = loadVocabulary(from / AsrModelVersions::vocabularyFileName(version));
    requireCompleteVocabulary(models.vocabulary, version);

    const bool fused = AsrModelVersions::hasFusedEncoder(version);
    if (!fused) {
        models.encoder =
            loadModelFile(*AsrModelVersions::encoderFileName(version, encoderPrecision), encoderUnits, from, config);
    }
    std::error_code ignored;
    if (fs::exists(from / ctcHeadFile, ignored)) {
        models.ctcHead = loadModelFile(std::string(ctcHeadFile), config.computeUnits(), from, config);
    }
    models.preprocessor = loadModelFile(std::string(AsrModelVersions::preprocessorFileName),
                                        fused ? config.computeUnits() : MLComputeUnits::cpuOnly, from, config);
    models.decoder = loadModelFile(AsrModelVersions::decoderFileName(version), config.computeUnits(), from, config);
    models.joint = loadModelFile(AsrModelVersions::jointFileName(version), config.computeUnits(), from, config);
    return models;
}

}  // namespace sonvex
