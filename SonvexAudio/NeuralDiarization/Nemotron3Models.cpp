/*
 * Loads and runs the Nemotron 3 diarization model set: a compiled model or an .mlpackage, a
 * silence embedding and, in split-graph mode, a pre-encode projection matrix, with a hub download
 * path that uses a version marker to decide whether the cache is current. The constructor checks
 * the pieces and allocates every input array and output backing once. run() and runSplit() then
 * refill those arrays on each call, so one Nemotron3Models must not serve overlapping calls. Both
 * go through predict(), which drops the output backings for good the first time a prediction with
 * them fails. run() feeds the model the raw chunk plus cache and FIFO. runSplit() projects the
 * chunk on the CPU and packs everything into one masked sequence.
 */
#include "SonvexAudio/NeuralDiarization/Nemotron3Models.hpp"

#include "Platform/ML/MLFeatureProvider.hpp"
#include "Platform/ML/MLFeatureValue.hpp"
#include "Platform/ML/MLModel.hpp"
#include "Platform/ML/MLMultiArray.hpp"
#include "Platform/ML/MLPredictionOptions.hpp"
#include "Platform/System/AtomicFile.hpp"
#include "Platform/Unicode/UnicodeText.hpp"
#include "SonvexAudio/Core/Catalogue/ModelNamesDiarization.hpp"
#include "SonvexAudio/Core/Catalogue/Repo.hpp"
#include "SonvexAudio/Core/Logging/AppLogger.hpp"
#include "SonvexAudio/Core/ML/ANEMemoryOptimizer.hpp"
#include "SonvexAudio/Core/ML/CompiledModelLoading.hpp"
#include "SonvexAudio/Core/ML/MLModelConfigurationUtils.hpp"
#include "SonvexAudio/Core/System/Elapsed.hpp"
#include "SonvexAudio/Hub/DownloadConfig.hpp"
#include "SonvexAudio/Hub/ModelHub.hpp"
#include "SonvexAudio/Hub/NetworkDownloader.hpp"
#include "SonvexAudio/NeuralDiarization/Nemotron3Error.hpp"
#include "SonvexAudio/NeuralDiarization/Nemotron3StateUpdater.hpp"

#include <cblas.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <set>
#include <string>

namespace sonvex {

namespace fs = std::filesystem;
using platform::ml::MLFeatureValue;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;

namespace {

// Values per projected row, which is also the input width of the projection matrix.
constexpr std::int64_t projectionRows = 1024;
// Byte size of the 1024 × 512 float32 projection named in the load error: 1024 × 512 × 4 =
// 2097152.
constexpr std::uintmax_t projectionBytes = 2097152;
// Attention bias given to packed positions past the real frames, so that padding is effectively
// ignored.
constexpr float maskedBias = -30000.0f;

const AppLogger& logger() {
    static const AppLogger instance("Nemotron3Models");
    return instance;
}

// Raw little-endian float32 values of a file's first `count` × 4 bytes.
std::optional<std::vector<float>> readFloats(const fs::path& file, std::uintmax_t count) {
    // Returns none when the file cannot be opened or holds fewer than count × 4 bytes; any bytes
    // past that are not read.
    std::ifstream stream(file, std::ios::binary);
    if (!stream) return std::nullopt;
    std::vector<float> values(static_cast<std::size_t>(count));
    stream.read(reinterpret_cast<char*>(values.data()), static_cast<std::streamsize>(count * sizeof(float)));
    if (stream.gcount() != static_cast<std::streamsize>(count * sizeof(float))) return std::nullopt;
    return values;
}

// Uses error codes, so a missing path, a directory or a failed size query gives none rather than
// throwing.
std::optional<std::uintmax_t> regularFileSize(const fs::path& file) {
    std::error_code error;
    if (!fs::is_regular_file(file, error)) return std::nullopt;
    const auto bytes = fs::file_size(file, error);
    if (error) return std::nullopt;
    return bytes;
}

// The trimmed marker text, or none when the file cannot be read.
std::optional<std::string> readMarker(const fs::path& file) {
    const auto bytes = regularFileSize(file);
    // A marker is a release tag; anything long is not one.
    if (!bytes || *bytes > 4096) return std::nullopt;
    std::ifstream stream(file, std::ios::binary);
    if (!stream) return std::nullopt;
    // Sized from the file's reported length, so a file that shrinks before the read fails the
    // gcount check below.
    std::string text(static_cast<std::size_t>(*bytes), '\0');
    stream.read(text.data(), static_cast<std::streamsize>(text.size()));
    if (stream.gcount() != static_cast<std::streamsize>(text.size())) return std::nullopt;
    return platform::unicode::trimmingWhitespaceAndNewlines(text);
}

// A bundle name from a configuration names one entry of its folder: no
// separator, no "." or "..", so it cannot steer a path out of the cache.
bool isPlainFileName(const std::string& name) {
    // An embedded NUL is rejected as well.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// Copies at most the array's element count and zero-fills the rest, so a short cache or FIFO
// vector is padded and a long one is truncated.
void fill(MLMultiArray& array, std::span<const float> values) {
    auto* data = array.data<float>();
    const auto n = std::min<std::size_t>(static_cast<std::size_t>(array.count()), values.size());
    std::copy_n(values.begin(), n, data);
    std::fill(data + n, data + array.count(), 0.0f);
}

// Writes only the first element, narrowed to int32.
void setLength(MLMultiArray& array, std::int64_t value) {
    array.data<std::int32_t>()[0] = static_cast<std::int32_t>(value);
}

// The declared element type of an output, float16 when the model declares
// none.
MLMultiArrayDataType declaredType(const platform::ml::MLModel& model, const std::string& name) {
    // Used to give each output backing the same element type the model will write into it.
    const auto& outputs = model.modelDescription().outputDescriptionsByName;
    const auto found = outputs.find(name);
    if (found == outputs.end() || !found->second.multiArrayConstraint) return MLMultiArrayDataType::float16;
    return found->second.multiArrayConstraint->dataType;
}

// copyToFloat32 converts any element type, such as float16 backings, into the float32 values
// returned.
std::vector<float> readBack(const MLMultiArray& array) {
    std::vector<float> values(static_cast<std::size_t>(array.count()));
    array.copyToFloat32(values.data());
    return values;
}

// Prefers a compiled model at modelPath and falls back to the sibling .mlpackage, which is
// compiled while loading. Then it loads the support files, which must sit in supportFolder, and
// logs the elapsed time.
Nemotron3Models loadFrom(const Nemotron3Config& config, const fs::path& modelPath, const fs::path& supportFolder,
                         platform::ml::MLComputeUnits computeUnits) {
    const auto start = std::chrono::steady_clock::now();
    platform::ml::MLModelConfiguration configuration;
    configuration.setComputeUnits(computeUnits);
    configuration.setAllowLowPrecisionAccumulationOnGPU(true);
    std::shared_ptr<platform::ml::MLModel> model;
    std::error_code error;
    // With an error code, a failed existence check counts as absent and leads to the package
    // branch.
    if (fs::exists(modelPath, error)) {
        model = platform::ml::MLModel::load(modelPath, configuration);
    } else {
        auto package = modelPath;
        package.replace_extension("mlpackage");
        if (!fs::exists(package, error)) {
            throw Nemotron3Error::modelLoadFailed("Neither " + config.modelFileName + " nor its .mlpackage found at " +
                                                  modelPath.parent_path().string());
        }
        model = loadCompilingPackage(package, configuration);
    }

    const std::string silenceName(ModelNames::Nemotron3::silenceEmbeddingFile);
    const auto silencePath = supportFolder / silenceName;
    const auto silenceBytes = regularFileSize(silencePath);
    if (!silenceBytes) {
        throw Nemotron3Error::modelLoadFailed("Missing " + silenceName + " in " + supportFolder.string());
    }
    // Counts whole floats only, so a remainder of 1 to 3 bytes is dropped by the division before
    // the size check.
    const auto floats = *silenceBytes / 4;
    if (floats != static_cast<std::uintmax_t>(Nemotron3Config::preEncoderDims)) {
        throw Nemotron3Error::modelLoadFailed(silenceName + " has " + std::to_string(floats) + " floats, expected " +
                                              std::to_string(Nemotron3Config::preEncoderDims));
    }
    auto silence = readFloats(silencePath, floats);
    if (!silence) throw Nemotron3Error::modelLoadFailed("Missing " + silenceName + " in " + supportFolder.string());

    std::optional<std::vector<float>> projection;
    if (config.splitGraph) {
        const auto path = supportFolder / std::string(ModelNames::Nemotron3::preEncodeProjectionFile);
        const auto bytes = regularFileSize(path);
        // The projection is read only when the file is exactly projectionBytes long; any other
        // size, or a short read, leaves it empty and the throw below follows.
        if (bytes && *bytes == projectionBytes) projection = readFloats(path, projectionBytes / 4);
        if (!projection) {
            throw Nemotron3Error::modelLoadFailed(
                "Split-graph mode requires pre_encode_proj_t.bin ([1024,512] fp32) in " + supportFolder.string());
        }
    }
    const double duration = secondsSince(start);
    char text[32];
    // Two decimals of seconds for the log line; 32 bytes is ample for that format.
    std::snprintf(text, sizeof text, "%.2f", duration);
    logger().info(std::string("Loaded Nemotron 3 diarization model in ") + text + "s");
    return Nemotron3Models(config, std::move(model), std::move(*silence), std::move(projection), duration);
}

}  // namespace

// Keeps the backings in force for the successful attempt, so readers know whether a backing's
// contents belong to this prediction.
struct Nemotron3Models::Prediction {
    std::shared_ptr<platform::ml::MLFeatureProvider> result;
    // The output backings the successful prediction was given.
    platform::ml::MLPredictionOptions::OutputBackings bound;
};

Nemotron3Models::Nemotron3Models(const Nemotron3Config& config, std::shared_ptr<platform::ml::MLModel> model,
                                 std::vector<float> silenceEmbedding,
                                 std::optional<std::vector<float>> preEncodeProjection, double compilationDuration)
    : config_(config),
      model_(std::move(model)),
      silenceEmbedding_(std::make_shared<const std::vector<float>>(std::move(silenceEmbedding))),
      preEncodeProjection_(std::make_shared<const std::optional<std::vector<float>>>(std::move(preEncodeProjection))),
      compilationDuration_(compilationDuration) {
    // Checked here too, because the constructor can be reached directly as well as through the
    // loaders.
    if (const auto problem = config.problem())
        throw Nemotron3Error::modelLoadFailed("Invalid configuration: " + *problem);
    if (!model_) throw Nemotron3Error::modelLoadFailed("No model");
    if (static_cast<std::int64_t>(silenceEmbedding_->size()) != Nemotron3Config::preEncoderDims) {
        throw Nemotron3Error::modelLoadFailed("silence embedding has " + std::to_string(silenceEmbedding_->size()) +
                                              " floats, expected " + std::to_string(Nemotron3Config::preEncoderDims));
    }
    // The projection is optional, so its size is checked only when present; it must be
    // projectionRows × preEncoderDims floats.
    if (*preEncodeProjection_ && static_cast<std::int64_t>((*preEncodeProjection_)->size()) !=
                                     projectionRows * Nemotron3Config::preEncoderDims) {
        throw Nemotron3Error::modelLoadFailed("pre-encode projection has " +
                                              std::to_string((*preEncodeProjection_)->size()) + " floats");
    }
    const auto f32 = MLMultiArrayDataType::float32;
    const auto i32 = MLMultiArrayDataType::int32;
    const std::int64_t D = Nemotron3Config::preEncoderDims;
    const std::int64_t S = Nemotron3Config::numSpeakers;
    memoryOptimizer_ = std::make_shared<ANEMemoryOptimizer>();
    auto& optimizer = *memoryOptimizer_;
    // All input arrays are created once here and refilled by every run() or runSplit() call.
    chunkArray_ = optimizer.createAlignedArray({1, config.chunkMelFrames(), Nemotron3Config::melFeatures}, f32);
    chunkLengthArray_ = optimizer.createAlignedArray({1}, i32);
    spkcacheArray_ = optimizer.createAlignedArray({1, config.spkcacheLen, D}, f32);
    spkcacheLengthArray_ = optimizer.createAlignedArray({1}, i32);
    fifoArray_ = optimizer.createAlignedArray({1, config.fifoLen, D}, f32);
    fifoLengthArray_ = optimizer.createAlignedArray({1}, i32);
    // The split graph takes a packed sequence with its bias and mask instead of the separate
    // chunk, cache and FIFO inputs.
    if (config.splitGraph) {
        packedArray_ = optimizer.createAlignedArray({1, config.packedFrames(), D}, f32);
        attnBiasArray_ = MLMultiArray::make({1, 1, 1, config.packedFrames()}, f32);
        outputMaskArray_ = MLMultiArray::make({1, config.packedFrames(), 1}, f32);
    }
    // Both prediction outputs get preallocated backings covering packedFrames rows, and the 10 ms
    // one has upsampleFactor times as many.
    predsBacking_ = MLMultiArray::make({1, config.packedFrames(), S}, declaredType(*model_, "speaker_preds"));
    hiresBacking_ = MLMultiArray::make({1, config.packedFrames() * Nemotron3Config::upsampleFactor, S},
                                       declaredType(*model_, "speaker_preds_10ms"));
    platform::ml::MLPredictionOptions::OutputBackings backings{{"speaker_preds", predsBacking_},
                                                               {"speaker_preds_10ms", hiresBacking_}};
    // Only the full graph produces the chunk embeddings; runSplit computes them on the CPU
    // instead.
    if (!config.splitGraph) {
        embsBacking_ =
            MLMultiArray::make({1, config.chunkEncFrames(), D}, declaredType(*model_, "chunk_pre_encode_embs"));
        backings.emplace("chunk_pre_encode_embs", embsBacking_);
    }
    predictionOptions_ = std::make_shared<platform::ml::MLPredictionOptions>();
    predictionOptions_->setOutputBackings(std::move(backings));
}

// Turns false for good after predict() has dropped the backings because the model rejected them.
bool Nemotron3Models::usesOutputBackings() const { return !predictionOptions_->outputBackings().empty(); }

Nemotron3Models Nemotron3Models::load(const Nemotron3Config& config, const fs::path& directory,
                                      platform::ml::MLComputeUnits computeUnits) {
    // The name is joined under the caller's directory, so it must be a single path entry.
    if (!isPlainFileName(config.modelFileName)) {
        throw Nemotron3Error::modelLoadFailed("Invalid model file name " + config.modelFileName);
    }
    return loadFrom(config, directory / config.modelFileName, directory, computeUnits);
}

// Validates the configuration and file name, checks the cache's version marker and clears a stale
// cache when online. It then downloads the model subdirectory and any missing support files,
// stamps the marker and loads from the cache.
Nemotron3Models Nemotron3Models::loadFromHuggingFace(const Nemotron3Config& config,
                                                     const std::optional<fs::path>& cacheDirectory,
                                                     platform::ml::MLComputeUnits computeUnits,
                                                     const ProgressHandler& progressHandler,
                                                     std::stop_token stopToken) {
    if (const auto problem = config.problem())
        throw Nemotron3Error::modelLoadFailed("Invalid configuration: " + *problem);
    // The name becomes part of a download path below the cache.
    if (!isPlainFileName(config.modelFileName)) {
        throw Nemotron3Error::modelLoadFailed("Invalid model file name " + config.modelFileName);
    }
    const auto repo = Repo::nemotron3Diarization;
    const fs::path cache = cacheDirectory ? *cacheDirectory : MLModelConfigurationUtils::defaultModelsDirectory();
    const fs::path repoFolder = cache / folderName(repo);
    const std::string relative = config.hubSubdirectory() + "/" + config.modelFileName;
    const fs::path modelPath = repoFolder / config.hubSubdirectory() / config.modelFileName;
    const std::string version(ModelNames::Nemotron3::weightsVersion);
    const fs::path markerPath = repoFolder / std::string(ModelNames::Nemotron3::weightsVersionFile);

    bool markerCurrent = false;
    if (fs::exists(repoFolder)) {
        const auto marker = readMarker(markerPath);
        // A missing, unreadable or different marker makes the cache stale.
        markerCurrent = marker && *marker == version;
        if (!markerCurrent) {
            const std::string found = marker ? *marker : "an earlier release";
            if (ModelHub::offlineMode()) {
                // Without the network a deleted cache could not be fetched
                // again: keep what is there and leave the marker alone, so
                // that old weights are not stamped current.
                logger().info("Cached Nemotron 3 models are from " + found + "; offline mode keeps them.");
            } else {
                logger().info("Cached Nemotron 3 models are from " + found + "; replacing with " + version + ".");
                // The whole repo folder goes, so the model and the support files are all fetched
                // fresh below.
                fs::remove_all(repoFolder);
            }
        }
    }

    // The presence of coremldata.bin inside the model path is what counts as a completed model
    // download.
    if (!fs::exists(modelPath / "coremldata.bin")) {
        logger().info("Downloading " + relative + " from " + remotePath(repo) + "...");
        ModelHub::downloadSubdirectory(repo, relative, repoFolder, DownloadConfig{}, progressHandler, {}, std::nullopt,
                                       stopToken);
    }
    std::set<std::string> missing;
    const std::string silenceName(ModelNames::Nemotron3::silenceEmbeddingFile);
    const std::string projectionName(ModelNames::Nemotron3::preEncodeProjectionFile);
    if (!fs::exists(repoFolder / silenceName)) missing.insert(silenceName);
    if (config.splitGraph && !fs::exists(repoFolder / projectionName)) missing.insert(projectionName);
    if (!missing.empty()) {
        // Fetches from the repo root with a predicate that is true for every path outside
        // `missing`, so that only the absent support files are involved.
        ModelHub::downloadSubdirectory(
            repo, "", repoFolder, DownloadConfig{}, {},
            [&missing](std::string_view path) { return missing.count(std::string(path)) == 0; }, std::nullopt,
            stopToken);
    }
    // Offline with a stale marker, the old marker stays so the kept weights are not labelled
    // current; a failed write is ignored.
    if (markerCurrent || !ModelHub::offlineMode()) {
        try {
            platform::writeFileAtomically(markerPath, version + "\n");
        } catch (const std::exception&) {
            // A cache without its marker is fetched again next time; nothing lost now.
        }
    }
    return loadFrom(config, modelPath, repoFolder, computeUnits);
}

// Checks only geometry and lengths; the span sizes are not checked here because fill() pads or
// truncates them.
void Nemotron3Models::checkCall(std::span<const float> chunk, std::int64_t chunkLength,
                                const Nemotron3StreamingState& state, const Nemotron3Config& config) const {
    (void)chunk;
    if (!config.hasSameGeometry(config_)) {
        throw Nemotron3Error::invalidState("configuration does not match the loaded model set");
    }
    // Example: with chunkMelFrames 104, a chunk length of 105 or of -1 throws.
    if (chunkLength < 0 || chunkLength > config_.chunkMelFrames()) {
        throw Nemotron3Error::invalidState("chunk length " + std::to_string(chunkLength) + " outside 0..." +
                                           std::to_string(config_.chunkMelFrames()));
    }
    if (state.spkcacheLength < 0 || state.spkcacheLength > config_.spkcacheLen || state.fifoLength < 0 ||
        state.fifoLength > config_.fifoLen) {
        throw Nemotron3Error::invalidState("cache or FIFO length outside the configured sizes");
    }
}

// Tries once with the output backings. If that throws and backings were bound, it clears them on
// the shared options, which also affects every later call, and retries once without them. Any
// other failure, or a failure of the retry, propagates.
Nemotron3Models::Prediction Nemotron3Models::predict(const platform::ml::MLFeatureProvider& input) const {
    Prediction prediction;
    prediction.bound = predictionOptions_->outputBackings();
    try {
        prediction.result = model_->prediction(input, *predictionOptions_);
        return prediction;
    } catch (const std::exception& error) {
        // With no backings bound there is nothing to drop, so the error is rethrown unchanged.
        if (prediction.bound.empty()) throw;
        logger().warning(std::string("Output backings rejected (") + error.what() + "); retrying without them");
        predictionOptions_->setOutputBackings({});
    }
    // Marks that no backing holds this prediction's values, so outputValues will not fall back to
    // stale data.
    prediction.bound.clear();
    prediction.result = model_->prediction(input, *predictionOptions_);
    return prediction;
}

namespace {

// The named output of a prediction; a backing only stands in when it was
// bound for this prediction (otherwise it holds an earlier call's values).
std::vector<float> outputValues(const platform::ml::MLFeatureProvider& result,
                                const platform::ml::MLPredictionOptions::OutputBackings& bound,
                                const std::string& name) {
    // Prefers the value in the prediction result and only then a backing bound for this call.
    if (const auto value = result.featureValue(name); value && value->multiArrayValue()) {
        return readBack(*value->multiArrayValue());
    }
    if (const auto found = bound.find(name); found != bound.end() && found->second) return readBack(*found->second);
    throw Nemotron3Error::inferenceFailed("Missing " + name + " output");
}

}  // namespace

// Fills the preallocated inputs from the chunk and the streaming state and predicts. It reads back
// both prediction outputs and the chunk embeddings, and times preparation, prediction and readback
// separately.
Nemotron3Models::Output Nemotron3Models::run(std::span<const float> chunk, std::int64_t chunkLength,
                                             const Nemotron3StreamingState& state,
                                             const Nemotron3Config& config) const {
    checkCall(chunk, chunkLength, state, config);
    auto start = std::chrono::steady_clock::now();
    fill(*chunkArray_, chunk);
    fill(*spkcacheArray_, state.spkcache);
    fill(*fifoArray_, state.fifo);
    // The length inputs tell the model how many leading rows are valid; everything past them is
    // the zero padding fill() wrote.
    setLength(*chunkLengthArray_, chunkLength);
    setLength(*spkcacheLengthArray_, state.spkcacheLength);
    setLength(*fifoLengthArray_, state.fifoLength);
    const platform::ml::MLDictionaryFeatureProvider input({
        {"chunk", MLFeatureValue::withMultiArray(chunkArray_)},
        {"chunk_lengths", MLFeatureValue::withMultiArray(chunkLengthArray_)},
        {"spkcache", MLFeatureValue::withMultiArray(spkcacheArray_)},
        {"spkcache_lengths", MLFeatureValue::withMultiArray(spkcacheLengthArray_)},
        {"fifo", MLFeatureValue::withMultiArray(fifoArray_)},
        {"fifo_lengths", MLFeatureValue::withMultiArray(fifoLengthArray_)},
    });
    Output output;
    output.inputPrepSeconds = secondsSince(start);
    start = std::chrono::steady_clock::now();
    const auto prediction = predict(input);
    output.predictSeconds = secondsSince(start);
    start = std::chrono::steady_clock::now();
    output.predictions = outputValues(*prediction.result, prediction.bound, "speaker_preds");
    output.highResPredictions = outputValues(*prediction.result, prediction.bound, "speaker_preds_10ms");
    output.chunkEmbeddings = outputValues(*prediction.result, prediction.bound, "chunk_pre_encode_embs");
    const std::int64_t sub = Nemotron3Config::subsamplingFactor;
    // Ceiling division from mel frames to encoder frames: 17 valid mel frames with a factor of 8
    // give 3.
    output.chunkLength = (chunkLength + sub - 1) / sub;
    output.readbackSeconds = secondsSince(start);
    return output;
}

// Projects the chunk to pre-encoder embeddings on the CPU, then packs cache, FIFO and chunk
// embeddings back to back into one sequence of P rows. Padding rows get maskedBias in the
// attention bias and 0 in the output mask.
Nemotron3Models::Output Nemotron3Models::runSplit(std::span<const float> chunk, std::int64_t chunkLength,
                                                  const Nemotron3StreamingState& state,
                                                  const Nemotron3Config& config) const {
    // Split arrays and the projection exist only when the configuration had splitGraph set, so any
    // other model set throws here.
    if (!packedArray_ || !attnBiasArray_ || !outputMaskArray_ || !*preEncodeProjection_) {
        throw Nemotron3Error::invalidState("runSplit called on a non-split configuration");
    }
    checkCall(chunk, chunkLength, state, config);
    auto start = std::chrono::steady_clock::now();
    const std::int64_t D = Nemotron3Config::preEncoderDims;
    const std::int64_t E = config_.chunkEncFrames();
    const std::int64_t P = config_.packedFrames();
    // The chunk as E rows of 8 mel frames (1024 values), times the projection.
    std::vector<float> rows(static_cast<std::size_t>(E * projectionRows), 0.0f);
    // Values past E × 1024 are dropped, and a short chunk leaves its trailing rows zero.
    std::copy_n(chunk.begin(), std::min(chunk.size(), rows.size()), rows.begin());
    std::vector<float> embeddings(static_cast<std::size_t>(E * D), 0.0f);
    // Row-major product embeddings (E × D) = rows (E × 1024) · projection (1024 × D); beta 0
    // overwrites the output.
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, static_cast<int>(E), static_cast<int>(D),
                static_cast<int>(projectionRows), 1.0f, rows.data(), static_cast<int>(projectionRows),
                (*preEncodeProjection_)->data(), static_cast<int>(D), 0.0f, embeddings.data(), static_cast<int>(D));

    const std::int64_t sub = Nemotron3Config::subsamplingFactor;
    // Only the chunk's valid encoder frames are packed, using the same ceiling division as run().
    const std::int64_t M = (chunkLength + sub - 1) / sub;
    const std::int64_t h = state.spkcacheLength;
    const std::int64_t A = state.fifoLength;
    float* packed = packedArray_->data<float>();
    // Reads h × D and A × D values from the state vectors, which must hold at least that many.
    std::copy_n(state.spkcache.begin(), h * D, packed);
    std::copy_n(state.fifo.begin(), A * D, packed + h * D);
    std::copy_n(embeddings.begin(), M * D, packed + (h + A) * D);
    // O counts the real rows; with h 3, A 2 and M 4, rows 0 to 8 are real and rows 9 to P − 1 are
    // padding.
    const std::int64_t O = h + A + M;
    // Clears leftovers from earlier calls, because the packed array is reused.
    std::fill(packed + O * D, packed + P * D, 0.0f);
    float* bias = attnBiasArray_->data<float>();
    float* mask = outputMaskArray_->data<float>();
    // Real rows get zero bias and mask 1, and padding rows get maskedBias and mask 0.
    std::fill(bias, bias + O, 0.0f);
    std::fill(bias + O, bias + P, maskedBias);
    std::fill(mask, mask + O, 1.0f);
    std::fill(mask + O, mask + P, 0.0f);
    const platform::ml::MLDictionaryFeatureProvider input({
        {"packed", MLFeatureValue::withMultiArray(packedArray_)},
        {"attn_bias", MLFeatureValue::withMultiArray(attnBiasArray_)},
        {"output_mask", MLFeatureValue::withMultiArray(outputMaskArray_)},
    });
    Output output;
    output.inputPrepSeconds = secondsSince(start);
    start = std::chrono::steady_clock::now();
    const auto prediction = predict(input);
    output.predictSeconds = secondsSince(start);
    start = std::chrono::steady_clock::now();
    output.predictions = outputValues(*prediction.result, prediction.bound, "speaker_preds");
    output.highResPredictions = outputValues(*prediction.result, prediction.bound, "speaker_preds_10ms");
    // Returns all E projected rows, including rows past M that were left out of the packed
    // sequence.
    output.chunkEmbeddings = std::move(embeddings);
    output.chunkLength = M;
    output.readbackSeconds = secondsSince(start);
    return output;
}

}  // namespace sonvex
