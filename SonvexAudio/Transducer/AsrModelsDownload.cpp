/*
 * Implements the download side of AsrModels: the default cache folder, fetching a version's
 * compiled models and vocabulary through the model hub, checking a folder for complete files, and
 * validating the default folder by opening every model. download reuses a folder only when its
 * revision marker matches the expected revision and all files exist. Otherwise it loads each model
 * through the hub, one entry at a time, so the hub fetches it, and then ensures the vocabulary.
 * downloadAndLoad resolves encoder compute units once and passes that same value to both download
 * and load.
 */
#include "Platform/ML/MLModel.hpp"
#include "SonvexAudio/Core/Catalogue/ModelRegistry.hpp"
#include "SonvexAudio/Core/Logging/AppLogger.hpp"
#include "SonvexAudio/Core/ML/MLModelConfigurationUtils.hpp"
#include "SonvexAudio/Hub/ModelCacheStore.hpp"
#include "SonvexAudio/Hub/ModelHub.hpp"
#include "SonvexAudio/Transducer/AsrModels.hpp"
#include "SonvexAudio/Transducer/AsrModelsError.hpp"
#include "SonvexAudio/Transducer/ModelFolders.hpp"

#include <system_error>

namespace sonvex {

namespace fs = std::filesystem;
using platform::ml::MLComputeUnits;
using platform::ml::MLModel;
using platform::ml::MLModelConfiguration;

namespace {

// The fused version gets no encoder entry, and its preprocessor takes the default units. Otherwise
// the preprocessor is pinned to cpuOnly and the encoder's units come from
// resolveEncoderComputeUnits, which can throw for pelnar25. The dereference holds because only the
// fused version lacks an encoder file name.
std::vector<DownloadSpec> downloadList(AsrModelVersion version, ParakeetEncoderPrecision precision,
                                       std::optional<MLComputeUnits> encoderComputeUnits) {
    constexpr MLComputeUnits defaultUnits = MLComputeUnits::cpuAndNeuralEngine;
    const std::string preprocessor(AsrModelVersions::preprocessorFileName);
    std::vector<DownloadSpec> list;
    if (AsrModelVersions::hasFusedEncoder(version)) {
        list.push_back({preprocessor, defaultUnits});
    } else {
        list.push_back({preprocessor, MLComputeUnits::cpuOnly});
        list.push_back({*AsrModelVersions::encoderFileName(version, precision),
                        resolveEncoderComputeUnits(version, defaultUnits, encoderComputeUnits)});
    }
    list.push_back({AsrModelVersions::decoderFileName(version), defaultUnits});
    list.push_back({AsrModelVersions::jointFileName(version), defaultUnits});
    return list;
}

}  // namespace

fs::path AsrModels::defaultCacheDirectory(AsrModelVersion version) {
    return MLModelConfigurationUtils::defaultModelsDirectory(AsrModelVersions::repo(version));
}

fs::path AsrModels::download(const std::optional<fs::path>& to, bool force, AsrModelVersion version,
                             ParakeetEncoderPrecision encoderPrecision,
                             std::optional<MLComputeUnits> encoderComputeUnits, const ProgressHandler& progressHandler,
                             std::stop_token stopToken) {
    // Checked first, so an unsupported version throws before any folder is removed or fetched.
    checkPlatformSupport(version);
    const fs::path target = to.value_or(defaultCacheDirectory(version));
    logger().info("Downloading ASR models to: " + target.string());
    const fs::path folder = repositoryFolder(target, version);
    const fs::path root = folder.parent_path();
    const Repo repo = AsrModelVersions::repo(version);
    // Only v3 passes a precision variant to the hub, matching encoderFileName, where only v3 reads
    // the precision.
    const std::optional<std::string> variant =
        version == AsrModelVersion::v3 ? std::optional<std::string>(toString(encoderPrecision)) : std::nullopt;
    const std::string expected = ModelRegistry::effectiveRevision(remotePath(repo), revision(repo));
    // Read before any removal; the force branch never uses it.
    const bool markerMatches = DownloadUtils::readRevisionMarker(folder).matches(expected);

    // Without force, a folder is reused only when the marker matches and every file, vocabulary
    // included, is complete; either alone still leads to a download.
    if (force) {
        // The given folder goes, and so does the repository folder the hub
        // fills: otherwise a stale copy there would satisfy the download.
        removeModelFolder(target);
        if (folder != target) removeModelFolder(folder);
    } else if (markerMatches && modelsExist(target, version, encoderPrecision)) {
        logger().info("ASR models already present at: " + target.string());
        return target;
    }

    // One hub call per file, each with that file's own compute units, in downloadList order:
    // preprocessor, encoder if any, decoder, joint.
    for (const auto& entry : downloadList(version, encoderPrecision, encoderComputeUnits)) {
        // The models are only loaded to prove the files; they go at once.
        (void)ModelHub::loadModels(repo, {entry.fileName}, root, entry.computeUnits, variant, DownloadConfig{},
                                   progressHandler, stopToken);
    }
    // Runs after the hub calls have filled the repository folder; those calls cover compiled
    // models only.
    ensureVocabulary(target, version, stopToken);
    logger().info("Successfully downloaded ASR models");
    return target;
}

AsrModels AsrModels::downloadAndLoad(const std::optional<fs::path>& to,
                                     const std::optional<MLModelConfiguration>& configuration, AsrModelVersion version,
                                     ParakeetEncoderPrecision encoderPrecision,
                                     std::optional<MLComputeUnits> encoderComputeUnits,
                                     const ProgressHandler& progressHandler, std::stop_token stopToken) {
    checkPlatformSupport(version);
    // The default configuration here only supplies fallback units for the encoder; load still
    // receives the caller's optional configuration as given.
    const MLModelConfiguration working = configuration.value_or(defaultConfiguration());
    const MLComputeUnits encoderUnits =
        resolveEncoderComputeUnits(version, working.computeUnits(), encoderComputeUnits);
    // force is false, so a folder whose marker and files already match is returned without
    // fetching.
    const fs::path target = download(to, false, version, encoderPrecision, encoderUnits, progressHandler, stopToken);
    return load(target, configuration, version, encoderPrecision, encoderUnits, progressHandler, std::move(stopToken));
}

bool AsrModels::modelsExist(const fs::path& directory, AsrModelVersion version,
                            ParakeetEncoderPrecision encoderPrecision) {
    // The vocabulary is added to the required models, so a folder without it counts as incomplete;
    // the first missing or incomplete name returns false.
    const fs::path folder = repositoryFolder(directory, version);
    ModelFileSet names = requiredModelFiles(version, encoderPrecision);
    names.insert(AsrModelVersions::vocabularyFileName(version));
    for (const auto& name : names) {
        if (ModelHub::isModelMissingOrIncomplete(name, folder)) return false;
    }
    return true;
}

bool AsrModels::modelsExist(const fs::path& directory) {
    // A folder matching no version is checked as v3 with int8 precision.
    return modelsExist(directory, inferVersion(directory).value_or(AsrModelVersion::v3),
                       ParakeetEncoderPrecision::int8);
}

bool AsrModels::isModelValid(AsrModelVersion version, ParakeetEncoderPrecision encoderPrecision) {
    const fs::path target = defaultCacheDirectory(version);
    if (!modelsExist(target, version, encoderPrecision)) {
        logger().info("Model validation failed: model files not found");
        return false;
    }
    const fs::path folder = repositoryFolder(target, version);
    MLModelConfiguration configuration;
    // Every model is opened with cpuOnly here, whatever units it would use in normal loading.
    configuration.setComputeUnits(MLComputeUnits::cpuOnly);
    std::vector<std::pair<std::string, std::string>> models = {
        {"Preprocessor", std::string(AsrModelVersions::preprocessorFileName)}};
    if (const auto encoder = AsrModelVersions::encoderFileName(version, encoderPrecision)) {
        models.emplace_back("Encoder", *encoder);
    }
    models.emplace_back("Decoder", AsrModelVersions::decoderFileName(version));
    models.emplace_back("Joint", AsrModelVersions::jointFileName(version));
    // Stops at the first model that fails to open, logging its label and the error text; each
    // model that opens is discarded at once.
    for (const auto& [label, file] : models) {
        try {
            (void)MLModel::load(folder / file, configuration);
        } catch (const std::exception& error) {
            logger().error("Model validation failed: " + label + " - " + error.what());
            return false;
        }
    }
    return true;
}

}  // namespace sonvex
