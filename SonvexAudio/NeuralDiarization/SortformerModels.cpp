/*
 * Loads the Sortformer main model, either from a local path or from the HuggingFace repository,
 * and runs one streaming step on it. The constructor allocates the six input arrays once, with
 * shapes taken from the configuration. runMainModel() holds stepLock_ while it copies each step's
 * chunk, FIFO and speaker-cache data into those arrays, sets the three length scalars and reads
 * back predictions, the pre-encoder length and embeddings. For each output it accepts more than
 * one name. incompatibility() compares those arrays with the model's declared inputs, and
 * embeddedConfig() reads the chunk and buffer sizes stored in the model's metadata.
 */
#include "SonvexAudio/NeuralDiarization/SortformerModels.hpp"

#include "Platform/ML/MLFeatureProvider.hpp"
#include "Platform/ML/MLFeatureValue.hpp"
#include "Platform/ML/MLModel.hpp"
#include "Platform/ML/MLMultiArray.hpp"
#include "SonvexAudio/Core/Catalogue/Repo.hpp"
#include "SonvexAudio/Core/Logging/AppLogger.hpp"
#include "SonvexAudio/Core/Logging/LogFormat.hpp"
#include "SonvexAudio/Core/ML/ANEMemoryOptimizer.hpp"
#include "SonvexAudio/Core/ML/CompiledModelLoading.hpp"
#include "SonvexAudio/Core/ML/MLModelConfigurationUtils.hpp"
#include "SonvexAudio/Core/System/Elapsed.hpp"
#include "SonvexAudio/Core/System/SystemInfo.hpp"
#include "SonvexAudio/NeuralDiarization/SortformerError.hpp"
#include "SonvexAudio/NeuralDiarization/SortformerOutputs.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace sonvex {

namespace {

using platform::ml::MLComputeUnits;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;

// Returns the enumerator's spelling for log messages, or "unknown" for a value outside the listed
// cases.
std::string_view caseName(ModelNames::Sortformer::Variant variant) {
    using V = ModelNames::Sortformer::Variant;
    switch (variant) {
        case V::fastV2:
            return "fastV2";
        case V::fastV2_1:
            return "fastV2_1";
        case V::balancedV2:
            return "balancedV2";
        case V::balancedV2_1:
            return "balancedV2_1";
        case V::highContextV2:
            return "highContextV2";
        case V::highContextV2_1:
            return "highContextV2_1";
        case V::efficientV2_1:
            return "efficientV2_1";
    }
    return "unknown";
}

// A function-local static, built on first use and then shared by every function in this file.
const AppLogger& modelsLogger() {
    static const AppLogger logger("SortformerModels");
    return logger;
}

// "+6", "-3", "42": an optional sign, then digits only, within 64 bits.
std::optional<std::int64_t> parseDecimal(std::string_view text) {
    // std::from_chars rejects a leading '+', so it is stripped here, and "+-3" is refused.
    // Examples: "+6" gives 6, "-3" gives -3, "4x" fails the end check, and a value too large for
    // 64 bits fails with an error.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') return std::nullopt;
    }
    if (text.empty()) return std::nullopt;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Arrays that are not float32 are left untouched. Otherwise min(count, values) elements are copied
// and the rest are zeroed. Example: a 10-element array and 6 values leave 4 zeros, while 12 values
// are cut to 10.
void fill(MLMultiArray& array, std::span<const float> values) {
    if (array.dataType() != MLMultiArrayDataType::float32) return;
    auto* data = array.data<float>();
    const auto n = std::min<std::size_t>(static_cast<std::size_t>(array.count()), values.size());
    std::copy_n(values.begin(), n, data);
    std::fill(data + n, data + array.count(), 0.0f);
}

// Writes element 0 as int32 after clamping, so a length of 3e9 becomes 2147483647.
void setLength(MLMultiArray& array, std::int64_t value) {
    array.data<std::int32_t>()[0] = static_cast<std::int32_t>(std::clamp<std::int64_t>(
        value, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

SortformerModels::SortformerModels(const SortformerConfig& config, std::shared_ptr<platform::ml::MLModel> main,
                                   double compilationDuration)
    : mainModel_(std::move(main)), compilationDuration_(compilationDuration) {
    // check() throws before anything is allocated when the configuration cannot be cut into
    // chunks.
    config.check();
    ANEMemoryOptimizer optimizer;
    const auto f32 = MLMultiArrayDataType::float32;
    const auto i32 = MLMultiArrayDataType::int32;
    // These shapes must match the ones incompatibility() requires, or that check reports a
    // mismatch.
    chunkArray_ = optimizer.createAlignedArray({1, config.chunkMelFrames(), SortformerConfig::melFeatures}, f32);
    fifoArray_ = optimizer.createAlignedArray({1, config.fifoLen, SortformerConfig::preEncoderDims}, f32);
    spkcacheArray_ = optimizer.createAlignedArray({1, config.spkcacheLen, SortformerConfig::preEncoderDims}, f32);
    chunkLengthArray_ = optimizer.createAlignedArray({1}, i32);
    fifoLengthArray_ = optimizer.createAlignedArray({1}, i32);
    spkcacheLengthArray_ = optimizer.createAlignedArray({1}, i32);
}

MLComputeUnits SortformerModels::recommendedComputeUnits(const SortformerConfig& config,
                                                         std::optional<std::uint64_t> physicalMemoryBytes) {
    using Variant = ModelNames::Sortformer::Variant;
    // Only highContextV2 and highContextV2_1 at fp16 precision can be moved to the CPU. Every
    // other case, including no variant at all, gets all compute units.
    if (!config.modelVariant ||
        (*config.modelVariant != Variant::highContextV2 && *config.modelVariant != Variant::highContextV2_1) ||
        config.precision != ModelNames::Sortformer::ModelPrecision::fp16) {
        return MLComputeUnits::all;
    }
    // A byte count passed in replaces the host's physical memory.
    const auto bytes = physicalMemoryBytes ? *physicalMemoryBytes : SystemInfo::currentHost().physicalMemory;
    // Divides by 2^30 to get GiB. Example: a 6 GiB device falls below 8, logs the warning and gets
    // cpuOnly, while 8 GiB or more gets all.
    const double gib = static_cast<double>(bytes) / 1073741824.0;
    if (gib >= 8.0) return MLComputeUnits::all;
    const auto memory = fixedDecimals(gib, 1);
    modelsLogger().warning("Loading large fp16 " + std::string(caseName(*config.modelVariant)) + " head on a " +
                           memory +
                           "GB device with .cpuOnly to avoid the multi-minute ANE compile hang (issue #726). Use "
                           "SortformerConfig.precision = .palettized for an ANE-friendly ~330MB build, or pass "
                           "computeUnits explicitly to override.");
    return MLComputeUnits::cpuOnly;
}

platform::ml::MLModelConfiguration SortformerModels::defaultConfiguration() {
    platform::ml::MLModelConfiguration configuration;
    configuration.setAllowLowPrecisionAccumulationOnGPU(true);
    // Any value of the CI environment variable, even an empty one, selects cpuAndNeuralEngine.
    configuration.setComputeUnits(std::getenv("CI") ? MLComputeUnits::cpuAndNeuralEngine : MLComputeUnits::all);
    return configuration;
}

SortformerModels SortformerModels::load(const SortformerConfig& config, const std::filesystem::path& mainModelPath,
                                        std::optional<MLComputeUnits> computeUnits) {
    const auto& logger = modelsLogger();
    logger.info("Loading Sortformer models from local paths (combined pipeline mode)");
    const auto start = std::chrono::steady_clock::now();
    logger.info("Compiling main model...");
    platform::ml::MLModelConfiguration configuration;
    // Compute units passed by the caller always take precedence over the recommended choice.
    configuration.setComputeUnits(computeUnits ? *computeUnits : recommendedComputeUnits(config));
    // A path ending in .mlmodelc is loaded as an already compiled model; any other path goes
    // through loadCompilingPackage first.
    auto model = mainModelPath.extension() == ".mlmodelc" ? platform::ml::MLModel::load(mainModelPath, configuration)
                                                          : loadCompilingPackage(mainModelPath, configuration);
    logger.info("Loaded main Sortformer model (computeUnits=" +
                std::to_string(static_cast<int>(configuration.computeUnits())) + ")");
    // The measured time covers compiling and loading, and it is stored as the compilation
    // duration.
    const double elapsed = secondsSince(start);
    logger.info("Models loaded in " + fixedDecimals(elapsed, 2) + "s");
    return SortformerModels(config, std::move(model), elapsed);
}

SortformerModels SortformerModels::loadFromHuggingFace(const SortformerConfig& config,
                                                       const std::optional<std::filesystem::path>& cacheDirectory,
                                                       std::optional<MLComputeUnits> computeUnits,
                                                       const ProgressHandler& progressHandler) {
    const auto& logger = modelsLogger();
    logger.info("Loading Sortformer models from HuggingFace...");
    const auto start = std::chrono::steady_clock::now();
    const auto directory = cacheDirectory ? *cacheDirectory : MLModelConfigurationUtils::defaultModelsDirectory();
    // Without a variant there is no file name to request, so the call fails before any download.
    if (!config.modelVariant) {
        throw SortformerError::modelLoadFailed("Unsupported Sortformer configuration");
    }
    const auto file = ModelNames::Sortformer::fileName(*config.modelVariant, config.precision);
    logger.info("Downloading Sortformer models from HuggingFace from bundle: " + file + "...");
    const auto units = computeUnits ? *computeUnits : recommendedComputeUnits(config);
    // The bundle file name serves both as the requested name and as the key looked up in the
    // result.
    const auto models =
        ModelHub::loadModels(Repo::sortformer, {file}, directory, units, file, DownloadConfig{}, progressHandler);
    const auto found = models.find(file);
    // A missing entry and an empty model pointer both count as a load failure.
    if (found == models.end() || !found->second) {
        throw SortformerError::modelLoadFailed("Failed to load Sortformer models from HuggingFace");
    }
    const double elapsed = secondsSince(start);
    logger.info("Sortformer models loaded from HuggingFace in " + fixedDecimals(elapsed, 2) + "s");
    return SortformerModels(config, found->second, elapsed);
}

std::optional<SortformerModels::EmbeddedConfig> SortformerModels::parseEmbeddedConfig(
    const std::map<std::string, std::string, std::less<>>& creatorDefined) {
    // An absent key and a value that is not a plain decimal both give nullopt.
    const auto read = [&](std::string_view key) -> std::optional<std::int64_t> {
        const auto found = creatorDefined.find(key);
        if (found == creatorDefined.end()) return std::nullopt;
        return parseDecimal(found->second);
    };
    const auto chunkLen = read("chunk_len");
    const auto left = read("chunk_left_context");
    const auto right = read("chunk_right_context");
    const auto fifoLen = read("fifo_len");
    const auto spkcacheLen = read("spkcache_len");
    // All five values must parse, or no embedded configuration is returned. No range is checked,
    // so "0" is accepted.
    if (!chunkLen || !left || !right || !fifoLen || !spkcacheLen) return std::nullopt;
    return EmbeddedConfig{*chunkLen, *left, *right, *fifoLen, *spkcacheLen};
}

std::optional<SortformerModels::EmbeddedConfig> SortformerModels::embeddedConfig() const {
    return parseEmbeddedConfig(mainModel_->modelDescription().metadata.creatorDefined);
}

std::optional<std::string> SortformerModels::incompatibility(const SortformerConfig& config) const {
    using Shape = std::vector<std::int64_t>;
    struct Input {
        const char* name;
        Shape needed;
        const MLMultiArray& array;
    };
    // Only the three data inputs are checked; the length scalars are not.
    const Input inputs[] = {
        {"chunk", {1, config.chunkMelFrames(), SortformerConfig::melFeatures}, *chunkArray_},
        {"fifo", {1, config.fifoLen, SortformerConfig::preEncoderDims}, *fifoArray_},
        {"spkcache", {1, config.spkcacheLen, SortformerConfig::preEncoderDims}, *spkcacheArray_},
    };
    const auto& described = mainModel_->modelDescription().inputDescriptionsByName;
    std::string needs, takes;
    bool fits = true;
    for (const Input& input : inputs) {
        const auto found = described.find(input.name);
        // The constraint is null when the model has no input of that name, or when the input is
        // not a multi-array.
        const auto* constraint = found == described.end() || !found->second.multiArrayConstraint
                                     ? nullptr
                                     : &*found->second.multiArrayConstraint;
        const Shape& arrayShape = input.array.shape();
        // An input fits only if the model declares it, the model allows the needed shape, and the
        // array built in the constructor has exactly that shape. After the first mismatch the loop
        // keeps running, so both descriptions list every input.
        fits = fits && constraint && constraint->allowsShape(input.needed) && arrayShape == input.needed;
        const std::string separator = needs.empty() ? "" : ", ";
        needs += separator + input.name + " " + platform::ml::shapeDescription(input.needed);
        takes += separator + input.name + " " +
                 (constraint ? platform::ml::shapeDescription(constraint->shape) : std::string("(missing)"));
    }
    if (fits) return std::nullopt;
    // The message pairs the shapes the configuration needs with the shapes the model declares, in
    // the same input order.
    return "the configuration needs " + needs + " but the model takes " + takes;
}

SortformerModels::MainModelOutput SortformerModels::runMainModel(std::span<const float> chunk, std::int64_t chunkLength,
                                                                 std::span<const float> spkcache,
                                                                 std::int64_t spkcacheLength,
                                                                 std::span<const float> fifo, std::int64_t fifoLength,
                                                                 const SortformerConfig& /*config*/) const {
    // The input arrays are shared members, so the lock keeps concurrent steps from overwriting
    // each other's inputs, even through a const method.
    const std::lock_guard step(*stepLock_);
    // Data shorter than an array is zero-padded; the length scalars tell the model how much of
    // each array is valid.
    fill(*chunkArray_, chunk);
    fill(*fifoArray_, fifo);
    fill(*spkcacheArray_, spkcache);
    setLength(*chunkLengthArray_, chunkLength);
    setLength(*fifoLengthArray_, fifoLength);
    setLength(*spkcacheLengthArray_, spkcacheLength);
    using platform::ml::MLFeatureValue;
    // The keys must match the model's input names.
    const platform::ml::MLDictionaryFeatureProvider input({
        {"chunk", MLFeatureValue::withMultiArray(chunkArray_)},
        {"chunk_lengths", MLFeatureValue::withMultiArray(chunkLengthArray_)},
        {"spkcache", MLFeatureValue::withMultiArray(spkcacheArray_)},
        {"spkcache_lengths", MLFeatureValue::withMultiArray(spkcacheLengthArray_)},
        {"fifo", MLFeatureValue::withMultiArray(fifoArray_)},
        {"fifo_lengths", MLFeatureValue::withMultiArray(fifoLengthArray_)},
    });
    const auto output = mainModel_->prediction(input);

    MainModelOutput result;
    using namespace SortformerOutputs;
    // The "_out" name is tried first, then the plain name.
    auto predictions = float32Values(*output, "speaker_preds_out");
    if (!predictions) predictions = float32Values(*output, "speaker_preds");
    if (!predictions) throw SortformerError::inferenceFailed("Missing speaker_preds or speaker_preds_out");
    auto length = firstInt32(*output, "chunk_pre_encoder_lengths_out");
    if (!length) length = firstInt32(*output, "chunk_pre_encoder_lengths");
    if (!length) {
        throw SortformerError::inferenceFailed("Missing chunk_pre_encoder_lengths or chunk_pre_encoder_lengths_out");
    }
    // Three sources are tried in order: float32 under "_out", float32 under the plain name, then
    // float16 under "_out".
    auto embeddings = float32Values(*output, "chunk_pre_encoder_embs_out");
    if (!embeddings) embeddings = float32Values(*output, "chunk_pre_encoder_embs");
    if (!embeddings) embeddings = float16Values(*output, "chunk_pre_encoder_embs_out");
    if (!embeddings) throw SortformerError::inferenceFailed("Missing chunk_pre_encoder_embs_out");
    result.predictions = std::move(*predictions);
    result.chunkEmbeddings = std::move(*embeddings);
    // Only the first int32 element of the length output is used.
    result.chunkLength = *length;
    return result;
}

}  // namespace sonvex
