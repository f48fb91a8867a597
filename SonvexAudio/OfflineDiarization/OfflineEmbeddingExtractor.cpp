/*
 * Turns pieces of audio into per-span speaker embeddings with two models: a filter-bank model maps
 * a fixed-length audio array to features, and an embedding model maps features plus per-frame
 * weights to a vector. The constructor reads both model descriptions to fix the input shapes, the
 * audio sample count, the weight frame count and the batch size, and throws if a required input or
 * output is absent. embedWindowBatches drives the work: each group of pieces is read from the
 * source, tiled to length, passed through fbankFeatures (which recenters each bin over its
 * sounding frames) and then through embeddings, and the vectors are summed per owning span and
 * averaged. Input arrays come from a shared ANEMemoryOptimizer and are zeroed before they are
 * filled.
 */
#include "SonvexAudio/OfflineDiarization/OfflineEmbeddingExtractor.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "Platform/ML/MLFeatureProvider.hpp"
#include "Platform/ML/MLModel.hpp"
#include "Platform/ML/MLModelDescription.hpp"
#include "Platform/ML/MLMultiArray.hpp"
#include "Platform/System/PlatformError.hpp"
#include "SonvexAudio/Core/Audio/AudioSampleSource.hpp"
#include "SonvexAudio/Core/ML/ANEMemoryOptimizer.hpp"
#include "SonvexAudio/Core/ML/ZeroCopyDiarizerFeatureProvider.hpp"
#include "SonvexAudio/OfflineDiarization/OfflineDiarizationError.hpp"

namespace sonvex {

using platform::ml::MLFeatureType;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayConstraint;
using platform::ml::MLMultiArrayDataType;

namespace {

// Filter-bank framing: 25 ms frames every 10 ms at 16 kHz.
constexpr std::int64_t fbankHop = 160;
constexpr std::int64_t fbankFrameLength = 400;
// Frames of the segmentation resolution that the embedding model weights.
constexpr std::int64_t defaultWeightFrames = 589;
// Upper bound on the pieces sent in one prediction call, whatever the configuration asks for.
constexpr std::int64_t hardBatchLimit = 32;

// The declared shape's last entry when at least 1, else the one before it,
// else the fallback.
std::int64_t lastDimension(const MLMultiArrayConstraint& constraint, std::int64_t fallback) {
    // For example, a shape of 1, 1, 80000 gives 80000; 1, 80000, 0 gives 80000; and 1, 0, 0 gives
    // the fallback.
    const auto& shape = constraint.shape;
    if (shape.empty()) return fallback;
    if (shape.back() >= 1) return shape.back();
    if (shape.size() >= 2 && shape[shape.size() - 2] >= 1) return shape[shape.size() - 2];
    return fallback;
}

// The rank comes from the first enumerated shape, else from the declared shape, else from the
// number of size ranges. It is zero when none is given.
std::size_t rankOf(const MLMultiArrayConstraint& constraint) {
    const auto& enumerated = constraint.shapeConstraint.enumeratedShapes;
    if (!enumerated.empty() && !enumerated.front().empty()) return enumerated.front().size();
    if (!constraint.shape.empty()) return constraint.shape.size();
    return constraint.shapeConstraint.sizeRangeForDimension.size();
}

// The source shape is chosen in the same order as rankOf, using range lower bounds as the last
// resort. Any entry below 1 takes the template's entry at that index, or the template's last entry
// past its end. For example, a declared 1, 1, -1 with template 1, 1, 32000 becomes 1, 1, 32000.
// Every entry ends up at least 1.
std::vector<std::int64_t> resolvedShape(const MLMultiArrayConstraint& constraint,
                                        const std::vector<std::int64_t>& shapeTemplate) {
    std::vector<std::int64_t> source;
    const auto& enumerated = constraint.shapeConstraint.enumeratedShapes;
    if (!enumerated.empty() && !enumerated.front().empty()) {
        source = enumerated.front();
    } else if (!constraint.shape.empty()) {
        source = constraint.shape;
    } else {
        for (const auto& range : constraint.shapeConstraint.sizeRangeForDimension) source.push_back(range.lowerBound());
    }
    if (source.empty()) source = shapeTemplate;
    for (std::size_t index = 0; index < source.size(); ++index) {
        if (source[index] < 1) {
            if (shapeTemplate.empty())
                source[index] = 1;
            else
                source[index] = index < shapeTemplate.size() ? shapeTemplate[index] : shapeTemplate.back();
        }
        source[index] = std::max<std::int64_t>(source[index], 1);
    }
    return source;
}

// Joins the dimensions with a multiplication sign, for log text only.
std::string joinedShape(const std::vector<std::int64_t>& shape) {
    std::string text;
    for (std::size_t index = 0; index < shape.size(); ++index) {
        if (index > 0) text += "\u00D7";
        text += std::to_string(shape[index]);
    }
    return text;
}

// Logs the message before throwing it, so failures during construction also appear in the log.
[[noreturn]] void failConstruction(const AppLogger& logger, const std::string& message) {
    logger.error(message);
    throw OfflineDiarizationError::processingFailed(message);
}

// Writes the leading values into a float32 array in row-major element order,
// through its strides.
void writeLeading(MLMultiArray& array, const float* values, std::int64_t count) {
    // forEachRow yields each innermost row's offset, length and stride. Values are taken in order
    // until count is written, and later rows keep what the caller left in them. For example, with
    // shape 1, 1, 5 and count 3, the single row receives 3 values.
    if (count <= 0) return;
    float* base = array.data<float>();
    std::int64_t written = 0;
    platform::ml::forEachRow(
        array.shape(), array.strides(), [&](std::int64_t offset, std::int64_t length, std::int64_t stride) {
            const std::int64_t take = std::min(length, count - written);
            if (take <= 0) return;
            if (stride == 1) {
                std::memcpy(base + offset, values + written, static_cast<std::size_t>(take) * sizeof(float));
            } else {
                for (std::int64_t i = 0; i < take; ++i) base[offset + i * stride] = values[written + i];
            }
            written += take;
        });
}

// Wraps a name-to-array map in the zero-copy provider that the prediction calls expect.
template <class Provider>
std::shared_ptr<platform::ml::MLFeatureProvider> makeProvider(Provider&& features) {
    return std::make_shared<ZeroCopyDiarizerFeatureProvider>(std::forward<Provider>(features));
}

const AppLogger& profilingLogger() {
    static const AppLogger logger("OfflineEmbedding");
    return logger;
}

}  // namespace

// A prefix count of non-zero samples lets each frame test its range in constant time. A frame is
// silent when its 400-sample range, starting at 160 × frame and clipped to count, holds no
// non-zero sample. For example, with count 1000 and 8 frames, frame 6 covers samples 960 to 1000,
// while frame 7 is past 1000 / 160 = 6, starts at 1000, has an empty range, and counts as silent.
std::vector<bool> zeroFrameMask(const float* samples, std::int64_t count, std::int64_t frameCount) {
    if (count < 0) count = 0;
    std::vector<std::int64_t> prefix(static_cast<std::size_t>(count) + 1, 0);
    for (std::int64_t i = 0; i < count; ++i) {
        // NaN compares unequal to zero and so counts as sounding.
        prefix[static_cast<std::size_t>(i) + 1] = prefix[static_cast<std::size_t>(i)] + (samples[i] != 0.0f ? 1 : 0);
    }
    std::vector<bool> mask(static_cast<std::size_t>(std::max<std::int64_t>(frameCount, 0)));
    for (std::int64_t frame = 0; frame < frameCount; ++frame) {
        const std::int64_t start = frame > count / fbankHop ? count : std::min(fbankHop * frame, count);
        const std::int64_t end = std::min(start + fbankFrameLength, count);
        mask[static_cast<std::size_t>(frame)] =
            prefix[static_cast<std::size_t>(end)] == prefix[static_cast<std::size_t>(start)];
    }
    return mask;
}

// windowSamples_ is set before the null check, but any failure here throws, so no half-built
// object is used. The checks follow the data path: the filter-bank input and output, then the
// embedding model's features, weights and output.
OfflineEmbeddingExtractor::OfflineEmbeddingExtractor(std::shared_ptr<platform::ml::MLModel> fbankModel,
                                                     std::shared_ptr<platform::ml::MLModel> embeddingModel,
                                                     std::optional<PLDATransform> pldaTransform,
                                                     OfflineDiarizerConfig config)
    : fbankModel_(std::move(fbankModel)),
      embeddingModel_(std::move(embeddingModel)),
      pldaTransform_(std::move(pldaTransform)),
      config_(std::move(config)),
      memoryOptimizer_(std::make_shared<ANEMemoryOptimizer>()) {
    windowSamples_ = config_.samplesPerWindow();
    if (!fbankModel_ || !embeddingModel_) throw OfflineDiarizationError::modelNotLoaded("offline-diarizer");

    const auto& fbankDescription = fbankModel_->modelDescription();
    const auto audioInput = fbankDescription.inputDescriptionsByName.find(fbankInputName);
    if (audioInput == fbankDescription.inputDescriptionsByName.end() || !audioInput->second.multiArrayConstraint)
        failConstruction(logger_, "FBANK model is missing `audio` multiarray input; required for offline pipeline");
    const MLMultiArrayConstraint& audioConstraint = *audioInput->second.multiArrayConstraint;
    // The audio length is the model's own last dimension, but never more than one window and never
    // less than 1; for example, a model taking 80000 samples with a 160000-sample window uses
    // 80000.
    audioSampleCount_ =
        std::max<std::int64_t>(std::min(lastDimension(audioConstraint, windowSamples_), windowSamples_), 1);
    // The template has rank at least 3, ends in the audio length, and fills any dimension the
    // model leaves open.
    std::vector<std::int64_t> audioTemplate(std::max<std::size_t>(rankOf(audioConstraint), 3), 1);
    audioTemplate.back() = audioSampleCount_;
    fbankInputShape_ = resolvedShape(audioConstraint, audioTemplate);

    const auto fbankOutput = fbankDescription.outputDescriptionsByName.find(fbankOutputName);
    if (fbankOutput == fbankDescription.outputDescriptionsByName.end() ||
        fbankOutput->second.type != MLFeatureType::multiArray)
        failConstruction(logger_, "FBANK model missing `fbank_features` multiarray output");

    const auto& embeddingDescription = embeddingModel_->modelDescription();
    const auto featureInput = embeddingDescription.inputDescriptionsByName.find(fbankFeatureName);
    if (featureInput == embeddingDescription.inputDescriptionsByName.end() ||
        featureInput->second.type != MLFeatureType::multiArray)
        failConstruction(logger_, "Embedding model missing `fbank_features` multiarray input");
    const auto weightInput = embeddingDescription.inputDescriptionsByName.find(weightInputName);
    if (weightInput == embeddingDescription.inputDescriptionsByName.end() || !weightInput->second.multiArrayConstraint)
        failConstruction(logger_, "Embedding model missing `weights` multiarray input");
    const MLMultiArrayConstraint& weightConstraint = *weightInput->second.multiArrayConstraint;
    // Falls back to 589 weight frames when the model declares no usable length.
    weightFrameCount_ = std::max<std::int64_t>(lastDimension(weightConstraint, defaultWeightFrames), 1);
    std::vector<std::int64_t> weightTemplate(std::max<std::size_t>(rankOf(weightConstraint), 2), 1);
    weightTemplate.back() = weightFrameCount_;
    weightInputShape_ = resolvedShape(weightConstraint, weightTemplate);

    // For example, a batch size of 64 becomes 32, and 0 becomes 1.
    modelBatchLimit_ = std::clamp<std::int64_t>(config_.embedding.batchSize, 1, hardBatchLimit);

    if (!embeddingDescription.outputDescriptionsByName.contains(embeddingOutputName))
        failConstruction(logger_, "Embedding model missing `embedding` multiarray output");

    logger_.debug("Offline embedding configured with FBANK input " + std::string(fbankInputName) + "[" +
                  joinedShape(fbankInputShape_) + "] \u2192 " + std::string(fbankOutputName) + "; embedding consumes " +
                  std::string(fbankFeatureName) + " + " + std::string(weightInputName) + "[" +
                  joinedShape(weightInputShape_) + "] (frames=" + std::to_string(weightFrameCount_) +
                  "), maxBatch=" + std::to_string(modelBatchLimit_) + ", output=" + std::string(embeddingOutputName));
}

// Zeroes all storage first, so an input shorter than the array leaves zeros after the copied
// samples. At most audioSampleCount_ samples are copied, and never more than the array holds.
OfflineEmbeddingExtractor::ArrayPointer OfflineEmbeddingExtractor::makeAudioArray(const float* samples,
                                                                                  std::int64_t count) const {
    auto array = memoryOptimizer_->createAlignedArray(fbankInputShape_, MLMultiArrayDataType::float32);
    std::memset(array->dataPointer(), 0, array->storageByteCount());
    writeLeading(*array, samples, std::min({audioSampleCount_, count, array->count()}));
    return array;
}

// Same pattern for weights: zeroed first, then at most weightFrameCount_ values copied.
OfflineEmbeddingExtractor::ArrayPointer OfflineEmbeddingExtractor::makeWeightArray(
    const std::vector<float>& weights) const {
    auto array = memoryOptimizer_->createAlignedArray(weightInputShape_, MLMultiArrayDataType::float32);
    std::memset(array->dataPointer(), 0, array->storageByteCount());
    writeLeading(*array, weights.data(),
                 std::min({weightFrameCount_, static_cast<std::int64_t>(weights.size()), array->count()}));
    return array;
}

OfflineEmbeddingExtractor::ArrayPointer OfflineEmbeddingExtractor::loadWindowAudio(
    const WindowPiece& piece, const AudioSampleSource& audioSource) const {
    // Only the leading audioSampleCount samples of the filled-out window reach
    // the model, so neither the read nor the repetition goes further than
    // that; the result is the same as filling out the whole window.
    const std::int64_t used = std::min(windowSamples_, audioSampleCount_);
    // A piece whose end is before its start reads nothing and so becomes an all-zero window. For
    // example, a 1000-sample piece with 80000 used samples is read once and repeated 80 times.
    const std::int64_t length = std::max<std::int64_t>(piece.end - piece.first, 0);
    std::vector<float> samples(static_cast<std::size_t>(std::min(length, used)), 0.0f);
    if (!samples.empty())
        audioSource.copySamples(samples.data(), piece.first, static_cast<std::int64_t>(samples.size()));
    const std::vector<float> window = tileToWindowLength(samples, used);
    return makeAudioArray(window.data(), static_cast<std::int64_t>(window.size()));
}

// All inputs go to the model in one batch prediction. The result count must equal the input count,
// and each output is recentered in place against its own input audio before it is returned.
std::vector<OfflineEmbeddingExtractor::ArrayPointer> OfflineEmbeddingExtractor::fbankFeatures(
    const std::vector<ArrayPointer>& inputs) const {
    if (inputs.empty()) return {};
    std::vector<std::shared_ptr<platform::ml::MLFeatureProvider>> providers;
    providers.reserve(inputs.size());
    for (const auto& input : inputs) {
        providers.push_back(
            makeProvider(ZeroCopyDiarizerFeatureProvider::Features{{std::string(fbankInputName), input}}));
    }
    const auto results = fbankModel_->predictions(platform::ml::MLArrayBatchProvider(std::move(providers)));
    const auto resultCount = results->count();
    if (resultCount != static_cast<std::int64_t>(inputs.size()))
        throw OfflineDiarizationError::processingFailed("FBANK batch produced " + std::to_string(resultCount) +
                                                        " outputs for " + std::to_string(inputs.size()) + " inputs");
    std::vector<ArrayPointer> outputs;
    outputs.reserve(inputs.size());
    for (std::int64_t index = 0; index < resultCount; ++index) {
        const auto value = results->features(index)->featureValue(fbankOutputName);
        if (!value || value->multiArrayValue() == nullptr)
            throw OfflineDiarizationError::processingFailed("FBANK model missing " + std::string(fbankOutputName) +
                                                            " output at batch index " + std::to_string(index));
        ArrayPointer features = value->multiArrayValue();
        recenterFbankFeatures(*features, *inputs[static_cast<std::size_t>(index)]);
        outputs.push_back(std::move(features));
    }
    return outputs;
}

// One-input form of the batch call; an empty result throws.
OfflineEmbeddingExtractor::ArrayPointer OfflineEmbeddingExtractor::fbankFeatures(const ArrayPointer& input) const {
    auto outputs = fbankFeatures(std::vector<ArrayPointer>{input});
    if (outputs.empty()) throw OfflineDiarizationError::processingFailed("FBANK model produced no output");
    return std::move(outputs.front());
}

// Every provider shares the same weights array. The first vector fixes the column count, a later
// vector of another length throws, and rows keep the input order.
Matrix<float> OfflineEmbeddingExtractor::embeddings(const std::vector<ArrayPointer>& fbanks,
                                                    const ArrayPointer& weights) const {
    if (fbanks.empty()) return {};
    std::vector<std::shared_ptr<platform::ml::MLFeatureProvider>> providers;
    providers.reserve(fbanks.size());
    for (const auto& fbank : fbanks) {
        providers.push_back(makeProvider(ZeroCopyDiarizerFeatureProvider::Features{
            {std::string(fbankFeatureName), fbank}, {std::string(weightInputName), weights}}));
    }
    const auto results = embeddingModel_->predictions(platform::ml::MLArrayBatchProvider(std::move(providers)));
    const auto resultCount = results->count();
    if (resultCount != static_cast<std::int64_t>(fbanks.size()))
        throw OfflineDiarizationError::processingFailed("Embedding batch produced " + std::to_string(resultCount) +
                                                        " outputs for " + std::to_string(fbanks.size()) + " inputs");
    Matrix<float> vectors;
    for (std::int64_t index = 0; index < resultCount; ++index) {
        const auto value = results->features(index)->featureValue(embeddingOutputName);
        if (!value || value->multiArrayValue() == nullptr)
            throw OfflineDiarizationError::processingFailed("Embedding model missing " +
                                                            std::string(embeddingOutputName) + " output");
        const MLMultiArray& output = *value->multiArrayValue();
        // Other element types are converted; nothing is read past the array.
        std::vector<float> vector(static_cast<std::size_t>(output.count()));
        output.copyToFloat32(vector.data());
        if (index == 0) vectors.reserveRows(fbanks.size(), vector.size());
        if (index > 0 && vector.size() != vectors.columns())
            throw OfflineDiarizationError::processingFailed("Embedding batch produced vectors of " +
                                                            std::to_string(vectors.columns()) + " and " +
                                                            std::to_string(vector.size()) + " values");
        vectors.appendRow(vector);
    }
    return vectors;
}

// One-input form of the batch call; its first row is returned as a vector.
std::vector<float> OfflineEmbeddingExtractor::embedding(const ArrayPointer& fbank, const ArrayPointer& weights) const {
    const auto vectors = embeddings(std::vector<ArrayPointer>{fbank}, weights);
    if (vectors.empty()) throw OfflineDiarizationError::processingFailed("Embedding model produced no output");
    return std::vector<float>(vectors[0].begin(), vectors[0].end());
}

// Runs one silent window and all-zero weights through both models and discards the result, so the
// first real batch does not pay the first-run cost.
void OfflineEmbeddingExtractor::warmUp() const {
    auto silence = memoryOptimizer_->createAlignedArray(fbankInputShape_, MLMultiArrayDataType::float32);
    std::memset(silence->dataPointer(), 0, silence->storageByteCount());
    const auto features = fbankFeatures(silence);
    const auto weights = makeWeightArray(std::vector<float>(static_cast<std::size_t>(weightFrameCount_), 0.0f));
    (void)embedding(features, weights);
}

// Every piece is checked before any model runs: its owner must lie in 0 to spanCount and its first
// sample must not be after its end. The weights are all ones, so every frame counts equally.
Matrix<float> OfflineEmbeddingExtractor::embedWindowBatches(const std::vector<WindowPiece>& pieces,
                                                            std::int64_t spanCount,
                                                            const AudioSampleSource& audioSource,
                                                            std::stop_token stopToken) const {
    if (windowSamples_ < 1)
        throw OfflineDiarizationError::invalidConfiguration(
            "segmentation.windowDurationSeconds must be positive to embed spans");
    const std::size_t owners = static_cast<std::size_t>(std::max<std::int64_t>(spanCount, 0));
    for (const WindowPiece& piece : pieces) {
        if (piece.owner < 0 || static_cast<std::size_t>(piece.owner) >= owners || piece.first > piece.end)
            throw OfflineDiarizationError::processingFailed("window piece outside its span list");
    }
    const auto weights = makeWeightArray(std::vector<float>(static_cast<std::size_t>(weightFrameCount_), 1.0f));
    // Sized by the first vector the model gives; no columns without pieces.
    Matrix<float> sums(owners, 0);
    std::vector<std::int64_t> counts(owners, 0);
    // For example, 70 pieces with a limit of 32 run as groups of 32, 32 and 6, and cancellation is
    // checked before each group.
    const auto batch = static_cast<std::size_t>(std::min(modelBatchLimit_, hardBatchLimit));
    for (std::size_t start = 0; start < pieces.size(); start += batch) {
        if (stopToken.stop_requested()) throw platform::CancellationError();
        const std::size_t end = std::min(start + batch, pieces.size());
        Matrix<float> vectors;
        {
            // The group's input arrays and features go before the next group is read.
            std::vector<ArrayPointer> inputs;
            inputs.reserve(end - start);
            for (std::size_t index = start; index < end; ++index)
                inputs.push_back(loadWindowAudio(pieces[index], audioSource));
            vectors = embeddings(fbankFeatures(inputs), weights);
        }
        // The first group fixes the embedding width. A span without pieces keeps a zero row and is
        // divided by 1.
        if (start == 0) sums = Matrix<float>(owners, vectors.columns(), 0.0f);
        if (vectors.columns() != sums.columns())
            throw OfflineDiarizationError::processingFailed("Embedding batches produced vectors of " +
                                                            std::to_string(sums.columns()) + " and " +
                                                            std::to_string(vectors.columns()) + " values");
        // Also bounded by the rows returned, so a group with fewer vectors cannot read past them.
        for (std::size_t index = start; index < end && index - start < vectors.rows(); ++index) {
            const auto owner = static_cast<std::size_t>(pieces[index].owner);
            const auto vector = vectors[index - start];
            const auto sum = sums[owner];
            for (std::size_t k = 0; k < sum.size(); ++k) sum[k] += vector[k];
            ++counts[owner];
        }
    }
    return averageSpanEmbeddings(std::move(sums), counts);
}

// Rows beyond the counts' length are dropped. Each remaining row is divided by its count, or by 1
// for a zero count; for example, a sum of 4, 6 with count 2 becomes 2, 3.
Matrix<float> OfflineEmbeddingExtractor::averageSpanEmbeddings(Matrix<float> sums,
                                                               const std::vector<std::int64_t>& counts) {
    const std::size_t owners = std::min(sums.rows(), counts.size());
    if (owners < sums.rows()) sums = Matrix<float>::copyOf(sums.view().rowRange(0, owners));
    for (std::size_t owner = 0; owner < owners; ++owner) {
        const auto divisor = static_cast<float>(std::max<std::int64_t>(counts[owner], 1));
        for (float& value : sums[owner]) value /= divisor;
    }
    return sums;
}

// Repeats the samples from the start until the target is reached, with the last copy cut short;
// for example, three samples a, b, c tiled to 7 give a b c a b c a. Empty input gives zeros.
std::vector<float> OfflineEmbeddingExtractor::tileToWindowLength(const std::vector<float>& samples,
                                                                 std::int64_t windowSamples) {
    const auto target = static_cast<std::size_t>(std::max<std::int64_t>(windowSamples, 0));
    if (samples.empty()) return std::vector<float>(target, 0.0f);
    std::vector<float> window;
    window.reserve(target);
    while (window.size() < target) {
        const std::size_t take = std::min(samples.size(), target - window.size());
        window.insert(window.end(), samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(take));
    }
    return window;
}

// Only float32 data with rank-4 features is handled; dimension 2 holds bins and dimension 3 holds
// frames. The offsets ignore the two leading dimensions, so only their first entry is adjusted.
// Audio that is not contiguous is first copied flat so the silence mask can scan it.
void OfflineEmbeddingExtractor::recenterFbankFeatures(MLMultiArray& features, const MLMultiArray& audio) {
    if (features.dataType() != MLMultiArrayDataType::float32 || audio.dataType() != MLMultiArrayDataType::float32 ||
        features.shape().size() != 4)
        return;
    const std::int64_t bins = features.shape()[2];
    const std::int64_t frames = features.shape()[3];
    if (bins <= 0 || frames <= 0) return;
    std::vector<float> copied;
    const float* samples = audio.data<float>();
    if (!audio.isContiguous()) {
        copied.resize(static_cast<std::size_t>(audio.count()));
        audio.copyToFloat32(copied.data());
        samples = copied.data();
    }
    const std::vector<bool> silent = zeroFrameMask(samples, audio.count(), frames);
    std::vector<std::int64_t> kept;
    for (std::int64_t frame = 0; frame < frames; ++frame) {
        if (!silent[static_cast<std::size_t>(frame)]) kept.push_back(frame);
    }
    const auto soundingCount = static_cast<std::int64_t>(kept.size());
    // Nothing changes when every frame is silent or none is.
    if (soundingCount == 0 || soundingCount >= frames) return;
    const std::int64_t binStride = features.strides()[2];
    const std::int64_t frameStride = features.strides()[3];
    float* base = features.data<float>();
    // The mean comes from sounding frames only but is subtracted from every frame, silent ones
    // included; for example, one bin holding 2, 4, 9 with the last frame silent has mean 3 and
    // becomes -1, 1, 6.
    for (std::int64_t bin = 0; bin < bins; ++bin) {
        float* row = base + bin * binStride;
        float sum = 0.0f;
        for (const std::int64_t frame : kept) sum += row[frame * frameStride];
        const float mean = sum / static_cast<float>(soundingCount);
        for (std::int64_t frame = 0; frame < frames; ++frame) row[frame * frameStride] -= mean;
    }
}

// The row width is the vector's own length, so row n starts at n × size. The caller sizes the
// buffer, and an empty vector writes nothing.
void OfflineEmbeddingExtractor::storeRow(const std::vector<float>& vector, float* buffer, std::int64_t row) {
    if (vector.empty()) return;
    std::memcpy(buffer + row * static_cast<std::int64_t>(vector.size()), vector.data(), vector.size() * sizeof(float));
}

// Does nothing for a null destination or a count that is not positive.
void OfflineEmbeddingExtractor::loadRange(const float* buffer, std::int64_t offset, std::int64_t count,
                                          float* destination) {
    if (destination == nullptr || count <= 0) return;
    std::memcpy(destination, buffer + offset, static_cast<std::size_t>(count) * sizeof(float));
}

// Writes the prefixed line to stderr and flushes it. A short write or a failed flush is logged as
// a warning with the errno text instead of being thrown.
void OfflineEmbeddingExtractor::writeProfilingLine(std::string_view message) {
    const std::string line = "[Profiling] " + std::string(message) + "\n";
    if (std::fwrite(line.data(), 1, line.size(), stderr) != line.size() || std::fflush(stderr) != 0) {
        profilingLogger().warning("Failed to write profiling log: " + std::string(std::strerror(errno)));
    }
}

}  // namespace sonvex
