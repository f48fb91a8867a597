/*
 * Loads the LFM3-Audio recogniser's model set from a complete folder and builds it into one
 * LFM3AudioModels value. It reads the pack configuration, reads the embedding table at a size
 * checked in advance, and checks that the tokenizer file exists. It then opens each backbone stage
 * function, either at once or through a deferred loader, followed by the head and the audio
 * encoder's three row-count functions. downloadAndLoad runs load inside the model hub's recovery
 * path and turns a load failure on a nearly full disk into lowDiskSpace. Both entry points refuse
 * the Core AI backend before touching disk or network.
 */
#include "SonvexAudio/AudioLanguageModel/LFM3AudioModels.hpp"

#include "Platform/ML/MLModel.hpp"
#include "SonvexAudio/AudioLanguageModel/LFM3AudioInputs.hpp"
#include "SonvexAudio/AudioLanguageModel/LFM3AudioPrompt.hpp"
#include "SonvexAudio/Core/Catalogue/ModelNames.hpp"
#include "SonvexAudio/Core/Logging/AppLogger.hpp"
#include "SonvexAudio/Core/ML/CompiledModelLoading.hpp"
#include "SonvexAudio/Core/ML/MLModelConfigurationUtils.hpp"
#include "SonvexAudio/Hub/ModelHub.hpp"

#include <limits>

namespace sonvex {

namespace fs = std::filesystem;
using platform::ml::MLComputeUnits;
using platform::ml::MLModel;

namespace {

const AppLogger& logger() {
    static const AppLogger instance("LFM3AudioModels");
    return instance;
}

// Below this many free bytes a first load may lose its compiled GPU kernels.
constexpr std::int64_t lowDiskBytes = 30'000'000'000;

// An unknown free-space figure (nullopt) never counts as low, so no warning is logged and load
// failures pass on unchanged; for example, 29'500'000'000 free bytes is low.
bool diskIsLow(std::optional<std::int64_t> freeBytes) { return freeBytes && *freeBytes < lowDiskBytes; }

// Allows two bytes per table value. The division test rejects any shape whose byte count would
// pass the int64 maximum, and the check runs before any multiplication. Example: {1000, 2048}
// gives 1000 × 2048 × 2 = 4'096'000 bytes.
std::int64_t checkedTableBytes(const std::vector<std::int64_t>& shape) {
    if (shape.size() != 2 || shape[0] <= 0 || shape[1] <= 0 ||
        shape[0] > std::numeric_limits<std::int64_t>::max() / 2 / shape[1]) {
        throw LFM3AudioError::invalidModel("embedding shape");
    }
    return shape[0] * shape[1] * 2;
}

}  // namespace

// A deferred stage keeps no model, so each resolve runs the loader again and reopens the package;
// the loader's errors reach the caller.
std::shared_ptr<MLModel> LFM3AudioStageModel::resolve() const {
    if (const auto* model = std::get_if<std::shared_ptr<MLModel>>(&value_)) return *model;
    return std::get<Loader>(value_)();
}

const std::string& LFM3AudioModels::coreAIUnsupportedMessage() {
    static const std::string message = "The LFM3-Audio Core AI backend needs macOS 27 / iOS 27 (Core AI); use .coreML";
    return message;
}

fs::path LFM3AudioModels::baseDirectory() { return MLModelConfigurationUtils::defaultModelsDirectory(); }

void LFM3AudioModels::clearCoreAICache(const std::optional<fs::path>& /*coreAIDirectory*/) {}

void LFM3AudioModels::warnIfDiskLow(MLComputeUnits languageModel, MLComputeUnits offlineEncoder,
                                    MLComputeUnits depthDecoder) {
    // Only cpuAndGPU and all count as GPU-bound; CPU-only and Neural Engine placements skip the
    // disk check.
    const auto onGPU = [](MLComputeUnits units) {
        return units == MLComputeUnits::cpuAndGPU || units == MLComputeUnits::all;
    };
    // The live encoder and codec placements are never weighed here, only these three.
    if (!onGPU(languageModel) && !onGPU(offlineEncoder) && !onGPU(depthDecoder)) return;
    const auto freeBytes = availableDiskCapacity();
    if (!diskIsLow(freeBytes)) return;
    // The dereference relies on diskIsLow being true only when a value is present. Integer
    // division truncates, so 29'900'000'000 free bytes prints as 29 GB.
    logger().warning("Only " + std::to_string(*freeBytes / 1'000'000'000) +
                     " GB free disk. A first LFM3-Audio load compiles several GB of GPU kernels "
                     "into the Core ML cache, and below " +
                     std::to_string(lowDiskBytes / 1'000'000'000) +
                     " GB free the "
                     "system can purge them mid-load (load errors, or an MPSGraphTensorData abort on the first "
                     "prediction). Free up disk space if that happens.");
}

std::shared_ptr<MLModel> LFM3AudioModels::loadPackage(const std::string& name, const fs::path& folder,
                                                      const std::optional<std::string>& function,
                                                      MLComputeUnits units) {
    platform::ml::MLModelConfiguration configuration;
    configuration.setComputeUnits(units);
    if (function) configuration.setFunctionName(*function);
    // A null result means neither the compiled bundle nor the package was found; the error names
    // the compiled form either way.
    auto model = loadBundleOrPackage(folder / "coreml", name, configuration);
    if (!model) throw LFM3AudioError::modelNotFound("coreml/" + name + ".mlmodelc");
    return model;
}

LFM3AudioModels LFM3AudioModels::load(const fs::path& folder, LFM3AudioBackend backend,
                                      const std::optional<fs::path>& /*coreAIDirectory*/, bool /*includeSpeech*/,
                                      const LFM3AudioComputeUnits& computeUnits) {
    // Refused before the disk warning or any file read.
    if (backend == LFM3AudioBackend::coreAI) throw LFM3AudioError::unsupportedPlatform(coreAIUnsupportedMessage());
    warnIfDiskLow(computeUnits.languageModel, computeUnits.offlineEncoder, computeUnits.depthDecoder);

    LFM3AudioPackConfig config = LFM3AudioPackConfig::load(folder / ModelNames::LFM3Audio::packConfigFile);
    const std::vector<std::int64_t>& shape = config.embedding.shape;
    // The byte count is fixed from the config's shape before reading, so the embedding file is
    // read at exactly that size.
    const std::int64_t tableBytes = checkedTableBytes(shape);
    LFM3AudioEmbeddingTable embedding(shape[0], shape[1],
                                      readExactFile(folder / ModelNames::LFM3Audio::embeddingFile, tableBytes));

    const fs::path tokenizerURL = folder / ModelNames::LFM3Audio::tokenizerFile;
    std::error_code error;
    // The error_code overload makes a filesystem error count as a missing tokenizer rather than
    // throwing a filesystem exception.
    if (!fs::exists(tokenizerURL, error)) {
        throw LFM3AudioError::modelNotFound(std::string(ModelNames::LFM3Audio::tokenizerFile));
    }

    const MLComputeUnits languageUnits = computeUnits.languageModel;
    LFM3AudioStageMap stages;
    // Plans can call the same function at the same stage index; the "k:function" key lets them
    // share one entry. Example: two plans both calling "f" at stage 0 produce one key, "0:f".
    for (const auto& plan : config.functionPlans()) {
        for (std::size_t k = 0; k < plan.calls.size(); ++k) {
            const std::string& function = plan.calls[k];
            std::string key = std::to_string(k) + ":" + function;
            if (stages.contains(key)) continue;
            // Each call index names a stage, so a plan with more calls than stages is rejected as
            // an invalid model.
            if (k >= config.stages.size()) throw LFM3AudioError::invalidModel("stage " + std::to_string(k));
            const std::string package = LFM3AudioPackConfig::packageBaseName(config.stages[k].package);
            // Stages for plans whose q is in deferredFunctionQs get a loader that copies package,
            // function, folder and units, so they can open after load returns. All other stages
            // open now, and any error aborts the whole load.
            if (deferredFunctionQs().contains(plan.q)) {
                stages.emplace(std::move(key),
                               LFM3AudioStageModel::deferred([package, function, folder, languageUnits] {
                                   logger().info("Loading backbone " + package + " " + function + " on first use");
                                   return loadPackage(package, folder, function, languageUnits);
                               }));
            } else {
                stages.emplace(std::move(key),
                               LFM3AudioStageModel::loaded(loadPackage(package, folder, function, languageUnits)));
            }
        }
    }
    auto head =
        loadPackage(LFM3AudioPackConfig::packageBaseName(config.head.package), folder, std::nullopt, languageUnits);

    const std::string encoderName(ModelNames::LFM3Audio::encoder);
    std::map<std::int64_t, std::shared_ptr<MLModel>> encoder;
    // Encoder functions are keyed by row count and named "n<rows>". The 12-row function uses the
    // live units; the 96- and 375-row functions use the offline units.
    const std::pair<std::int64_t, MLComputeUnits> encoderFunctions[] = {
        {12, computeUnits.liveEncoder}, {96, computeUnits.offlineEncoder}, {375, computeUnits.offlineEncoder}};
    for (const auto& [rows, units] : encoderFunctions) {
        encoder.emplace(rows, loadPackage(encoderName, folder, std::string("n").append(std::to_string(rows)), units));
    }

    logger().info("Loaded LFM3-Audio-2B (coreml, recognition only)");
    // The result is always coreML with no speech, whatever includeSpeech was passed.
    return LFM3AudioModels{
        .backend = LFM3AudioBackend::coreML,
        .includesSpeech = false,
        .config = std::move(config),
        .embedding = std::move(embedding),
        .tokenizerURL = tokenizerURL,
        .languageModel = CoreMLLanguageModel{std::move(stages), std::move(head)},
        .encoder = std::move(encoder),
    };
}

LFM3AudioModels LFM3AudioModels::downloadAndLoad(LFM3AudioBackend backend, bool /*includeSpeech*/,
                                                 const LFM3AudioComputeUnits& computeUnits,
                                                 const ProgressHandler& progressHandler, std::stop_token stopToken) {
    if (backend == LFM3AudioBackend::coreAI) throw LFM3AudioError::unsupportedPlatform(coreAIUnsupportedMessage());
    const fs::path base = baseDirectory();
    const fs::path folder = ModelHub::modelFolder(Repo::lfm3Audio, base);
    const fs::path coreAIFolder = ModelHub::modelFolder(Repo::lfm3AudioCoreAI, base);
    const std::string variant = "recognition";
    return ModelHub::loadWithRecovery(
        Repo::lfm3Audio, base, ModelNames::LFM3Audio::requiredModels(variant), variant, DownloadConfig{},
        progressHandler,
        [&] {
            // The closure captures by reference and is handed to loadWithRecovery within this
            // call.
            try {
                return load(folder, LFM3AudioBackend::coreML, coreAIFolder, false, computeUnits);
            } catch (const std::exception& failure) {
                // On failure, free space is measured again. When it is unknown or not low,
                // `throw;` rethrows the original exception unchanged; otherwise the free bytes and
                // the original message are carried into lowDiskSpace.
                const auto freeBytes = availableDiskCapacity();
                if (!diskIsLow(freeBytes)) throw;
                throw LFM3AudioError::lowDiskSpace(*freeBytes, failure.what());
            }
        },
        std::move(stopToken));
}

}  // namespace sonvex
