/*
 * Runs the multilingual encoder as three models in sequence. A front end turns mel into
 * pre-encoded frames, a lower model runs the first half of the layers on them, and an upper model
 * runs the second half together with the prompt id. The incoming joined caches are read in two
 * layer halves through views, without copying. The outgoing caches are joined either by backing
 * each model's outputs with one half of a new array or by stacking copies afterwards. load() reads
 * the three pieces from a folder, and validate() checks their declared inputs against the metadata
 * before any prediction.
 */
#include "SonvexAudio/StreamingRecognition/NemotronSplitEncoder.hpp"

#include <algorithm>

#include "Platform/ML/MLFeatureProvider.hpp"
#include "Platform/ML/MLModel.hpp"
#include "Platform/ML/MLModelConfiguration.hpp"
#include "Platform/ML/MLModelDescription.hpp"
#include "Platform/ML/MLMultiArray.hpp"
#include "Platform/ML/MLPredictionOptions.hpp"
#include "SonvexAudio/Core/Results/ASRError.hpp"
#include "SonvexAudio/StreamingRecognition/NemotronMultilingualStreamingConfig.hpp"

namespace sonvex {

namespace fs = std::filesystem;
using platform::ml::MLDictionaryFeatureProvider;
using platform::ml::MLFeatureProvider;
using platform::ml::MLModel;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;
using platform::ml::MLPredictionOptions;

namespace {

// {1, 24, 56} gives "[1, 24, 56]", and an empty shape gives "[]"; this text appears only in error
// messages.
std::string shapeText(const std::vector<std::int64_t>& shape) {
    std::string text = "[";
    for (std::size_t index = 0; index < shape.size(); ++index)
        text += (index ? ", " : "") + std::to_string(shape[index]);
    return text + "]";
}

// A missing feature and a feature that is not an array fail the same way, naming the feature.
std::shared_ptr<MLMultiArray> required(const MLFeatureProvider& features, std::string_view name) {
    const auto value = features.featureValue(name);
    if (!value || !value->multiArrayValue())
        throw ASRError::processingFailed("Split encoder: missing " + std::string(name));
    return value->multiArrayValue();
}

// An input that is absent or not declared as an array yields an empty shape, which then fails
// validate()'s comparison with the metadata's shape.
std::vector<std::int64_t> declaredInputShape(const MLModel& model, std::string_view name) {
    const auto& inputs = model.modelDescription().inputDescriptionsByName;
    const auto found = inputs.find(name);
    if (found == inputs.end() || !found->second.multiArrayConstraint) return {};
    return found->second.multiArrayConstraint->shape;
}

// This halves the layer dimension of a rank-4 shape, so {1, 24, 56, 1024} gives {1, 12, 56, 1024}.
// Integer division drops any remainder, and shapes of other ranks pass unchanged.
std::vector<std::int64_t> perHalf(std::vector<std::int64_t> shape) {
    if (shape.size() == 4) shape[1] /= 2;
    return shape;
}

// Copies `count` floats from `source` (`step` elements apart) to `out`.
void copyRow(const float* source, std::int64_t count, std::int64_t step, float* out) {
    // Contiguous source values are copied as one block, and strided ones element by element.
    if (step == 1) {
        std::copy_n(source, count, out);
        return;
    }
    for (std::int64_t index = 0; index < count; ++index) out[index] = source[index * step];
}

// Every [A, B] plane of layers 0 ..< layers of batch entry `batch` of a
// float32 rank-4 array, into contiguous `out`.
void copyLayers(const MLMultiArray& source, std::int64_t batch, std::int64_t firstLayer, std::int64_t layers,
                float* out) {
    const auto& shape = source.shape();
    const auto& strides = source.strides();
    // Strides are element offsets, so this points at batch entry `batch`, layer 0, row 0, column
    // 0.
    const float* base = source.data<float>() + batch * strides[0];
    const std::int64_t plane = shape[2] * shape[3];
    // Planes that lie row after row copy as one block (the time cache's
    // rows are only 8 values long).
    if (strides[3] == 1 && (shape[2] <= 1 || strides[2] == shape[3])) {
        // When consecutive layers are also adjacent, all requested layers copy as a single block
        // of layers * plane values.
        if (layers <= 1 || strides[1] == plane) {
            std::copy_n(base + firstLayer * strides[1], layers * plane, out);
            return;
        }
        for (std::int64_t layer = 0; layer < layers; ++layer, out += plane)
            std::copy_n(base + (firstLayer + layer) * strides[1], plane, out);
        return;
    }
    // For any other layout, each row is copied through copyRow, honouring every stride, and out
    // always advances densely.
    for (std::int64_t layer = 0; layer < layers; ++layer)
        for (std::int64_t row = 0; row < shape[2]; ++row) {
            copyRow(base + (firstLayer + layer) * strides[1] + row * strides[2], shape[3], strides[3], out);
            out += shape[3];
        }
}

// Layers start ..< end of batch entry 0 of `source`, as an array over the
// source's own storage (through its strides), which it keeps alive: the
// values sliceLayers would copy, without the copy. Same checks and errors as
// sliceLayers.
std::shared_ptr<MLMultiArray> layersView(const std::shared_ptr<MLMultiArray>& source, std::int64_t start,
                                         std::int64_t end) {
    // The range start..end must lie within the layer dimension, and the source must be a rank-4
    // float32 array with at least one batch entry.
    const auto& shape = source->shape();
    if (shape.size() != 4 || source->dataType() != MLMultiArrayDataType::float32 || shape[0] < 1 || start < 0 ||
        end < start || shape[1] < end)
        throw ASRError::processingFailed("Split encoder: unexpected cache layout " + shapeText(shape));
    const auto& strides = source->strides();
    // For an empty range the pointer stays at the array's start, so no offset past the storage is
    // formed when start equals the layer count.
    float* first = source->data<float>() + (end > start ? start * strides[1] : 0);
    // The view keeps all four of the source's strides, so its layers 0..end-start are the source's
    // layers start..end in place. The deleter owns a copy of the source pointer, which keeps the
    // storage alive as long as the view exists.
    return std::make_shared<MLMultiArray>(first, std::vector<std::int64_t>{1, end - start, shape[2], shape[3]},
                                          MLMultiArrayDataType::float32,
                                          std::vector<std::int64_t>{strides[0], strides[1], strides[2], strides[3]},
                                          [keep = source](void*) mutable { keep.reset(); });
}

// Whether `model` declares output `name` as a float32 array of exactly
// `shape`, so a prediction's output of that name can be written straight
// into a caller's array of that shape.
bool outputIsFixed(const MLModel& model, std::string_view name, const std::vector<std::int64_t>& shape) {
    const auto& outputs = model.modelDescription().outputDescriptionsByName;
    const auto found = outputs.find(name);
    if (found == outputs.end() || !found->second.multiArrayConstraint) return false;
    const auto& constraint = *found->second.multiArrayConstraint;
    // Only an output declared float32 with exactly this shape and an unspecified shape constraint
    // counts as fixed. Any other declaration falls back to stacking copies.
    return constraint.dataType == MLMultiArrayDataType::float32 &&
           constraint.shapeConstraint.type == platform::ml::MLMultiArrayShapeConstraintType::unspecified &&
           constraint.shape == shape;
}

// Layers start ..< start + layers of contiguous float32 [1, L, A, B] `whole`,
// as an array over its storage that keeps it alive.
std::shared_ptr<MLMultiArray> layersOf(const std::shared_ptr<MLMultiArray>& whole, std::int64_t start,
                                       std::int64_t layers) {
    const auto& shape = whole->shape();
    const std::int64_t plane = shape[2] * shape[3];
    // Strides are computed from the shape as for a dense row-major array, so `whole` must have
    // that layout. channelOut and timeOut are handed here straight after MLMultiArray::make.
    return std::make_shared<MLMultiArray>(
        whole->data<float>() + start * plane, std::vector<std::int64_t>{1, layers, shape[2], shape[3]},
        MLMultiArrayDataType::float32, std::vector<std::int64_t>{layers * plane, plane, shape[3], 1},
        [keep = whole](void*) mutable { keep.reset(); });
}

}  // namespace

const std::string& splitEncoderSubfolder() {
    // The string is built once on first use from splitEncoderChunkMs, and every call returns a
    // reference to that same string.
    static const std::string subfolder = "encoder-split/" + std::to_string(splitEncoderChunkMs) + "ms";
    return subfolder;
}

NemotronSplitEncoder::NemotronSplitEncoder(std::shared_ptr<const MLModel> frontend,
                                           std::shared_ptr<const MLModel> lowerLayers,
                                           std::shared_ptr<const MLModel> upperLayers)
    : frontend_(std::move(frontend)), lowerLayers_(std::move(lowerLayers)), upperLayers_(std::move(upperLayers)) {}

std::shared_ptr<MLModel> NemotronSplitEncoder::loadPiece(const std::string& name, const fs::path& folder,
                                                         const platform::ml::MLModelConfiguration& configuration) {
    const fs::path path = folder / name;
    std::error_code error;
    // exists() is called with an error_code, so a file-system error during the check counts as a
    // missing piece rather than throwing. The model loader's own failure still passes through.
    if (!fs::exists(path, error))
        throw ASRError::processingFailed("Split encoder piece " + name + " not found in " + folder.string());
    return MLModel::load(path, configuration);
}

std::shared_ptr<NemotronSplitEncoder> NemotronSplitEncoder::load(
    const fs::path& folder, const platform::ml::MLModelConfiguration& configuration) {
    // Pieces load in the order front end, lower, upper. The first failure stops the rest, and no
    // encoder is made.
    auto frontend = loadPiece(frontendFile, folder, configuration);
    auto lower = loadPiece(lowerLayersFile, folder, configuration);
    auto upper = loadPiece(upperLayersFile, folder, configuration);
    return std::make_shared<NemotronSplitEncoder>(std::move(frontend), std::move(lower), std::move(upper));
}

// The front end's mel must be exactly [1, melFeatures, totalMelFrames]. Both halves must declare
// the metadata's cache shapes with the layers halved: the default [1, 24, 56, 1024] expects [1,
// 12, 56, 1024] on each. The message prints what each side declares.
void NemotronSplitEncoder::validate(const NemotronMultilingualStreamingConfig& config) const {
    const auto mel = declaredInputShape(*frontend_, "mel");
    const auto lowerChannel = declaredInputShape(*lowerLayers_, "cache_channel");
    const auto lowerTime = declaredInputShape(*lowerLayers_, "cache_time");
    const auto upperChannel = declaredInputShape(*upperLayers_, "cache_channel");
    const auto upperTime = declaredInputShape(*upperLayers_, "cache_time");
    const bool fits = mel == std::vector<std::int64_t>{1, config.melFeatures, config.totalMelFrames} &&
                      lowerChannel == perHalf(config.cacheChannelShape) &&
                      lowerTime == perHalf(config.cacheTimeShape) && upperChannel == lowerChannel &&
                      upperTime == lowerTime;
    if (fits) return;
    throw ASRError::processingFailed(
        "The split encoder (mel " + shapeText(mel) + ", per-half caches " + shapeText(lowerChannel) + " / " +
        shapeText(lowerTime) + ") does not match this model's metadata (mel [1, " + std::to_string(config.melFeatures) +
        ", " + std::to_string(config.totalMelFrames) + "], caches " + shapeText(config.cacheChannelShape) + " / " +
        shapeText(config.cacheTimeShape) + ")");
}

std::shared_ptr<MLMultiArray> NemotronSplitEncoder::sliceLayers(const MLMultiArray& source, std::int64_t start,
                                                                std::int64_t end) {
    const auto& shape = source.shape();
    if (shape.size() != 4 || source.dataType() != MLMultiArrayDataType::float32 || shape[0] < 1 || start < 0 ||
        end < start || shape[1] < end)
        throw ASRError::processingFailed("Split encoder: unexpected cache layout " + shapeText(shape));
    // Unlike layersView, this copies into a new dense array and reads only batch entry 0.
    auto slice = MLMultiArray::make({1, end - start, shape[2], shape[3]}, MLMultiArrayDataType::float32);
    copyLayers(source, 0, start, end - start, slice->data<float>());
    return slice;
}

std::shared_ptr<MLMultiArray> NemotronSplitEncoder::stackLayers(const MLMultiArray& first, const MLMultiArray& second) {
    const auto& a = first.shape();
    const auto& b = second.shape();
    // Only the layer counts may differ. The batch and the two plane dimensions must match, and
    // both arrays must be float32.
    if (a.size() != 4 || b.size() != 4 || a[0] != b[0] || a[2] != b[2] || a[3] != b[3] ||
        first.dataType() != MLMultiArrayDataType::float32 || second.dataType() != MLMultiArrayDataType::float32)
        throw ASRError::processingFailed("Split encoder: cannot stack caches " + shapeText(a) + " and " + shapeText(b));
    auto stacked = MLMultiArray::make({a[0], a[1] + b[1], a[2], a[3]}, MLMultiArrayDataType::float32);
    float* out = stacked->data<float>();
    const std::int64_t plane = a[2] * a[3];
    // Each batch entry receives first's layers and then second's, so {1, 12, 56, 1024} twice gives
    // {1, 24, 56, 1024}.
    for (std::int64_t batch = 0; batch < a[0]; ++batch) {
        copyLayers(first, batch, 0, a[1], out);
        out += a[1] * plane;
        copyLayers(second, batch, 0, b[1], out);
        out += b[1] * plane;
    }
    return stacked;
}

// All six inputs are fetched before any model runs, so a missing one fails without any prediction
// taking place.
std::shared_ptr<MLFeatureProvider> NemotronSplitEncoder::prediction(const MLFeatureProvider& input) const {
    const auto channel = required(input, "cache_channel");
    const auto time = required(input, "cache_time");
    const auto cacheLen = required(input, "cache_len");
    const auto promptId = required(input, "prompt_id");
    const auto mel = required(input, "mel");
    const auto melLength = required(input, "mel_length");
    // A channel cache without a layer dimension cannot be cut.
    if (channel->shape().size() < 2)
        throw ASRError::processingFailed("Split encoder: unexpected cache layout " + shapeText(channel->shape()));
    // The layer count is split by integer division: 24 layers give 12 to each half.
    const std::int64_t half = channel->shape()[1] / 2;

    // The front end sees only mel and mel_length; the caches and the prompt go to the layer
    // models.
    const auto front = frontend_->prediction(MLDictionaryFeatureProvider({{"mel", mel}, {"mel_length", melLength}}));
    const auto preEncoded = required(*front, "pre_encoded");
    const auto preEncodedLength = required(*front, "pre_encoded_length");

    // The halves read the incoming caches where they lie, and where both
    // declare their cache outputs of exactly a half's shape, write them
    // straight into the joined caches: a chunk then moves its caches (several
    // MB) only through the models, not through copies on the way in and out.
    const auto channelLower = layersView(channel, 0, half);
    const auto timeLower = layersView(time, 0, half);
    const auto& channelHalf = channelLower->shape();
    const auto& timeHalf = timeLower->shape();
    // half must be positive and all four cache outputs must be fixed at a half's shape. If any
    // check fails, both halves keep their own outputs and stackLayers joins copies of them.
    const bool joinInPlace = half > 0 && outputIsFixed(*lowerLayers_, "cache_channel_out", channelHalf) &&
                             outputIsFixed(*upperLayers_, "cache_channel_out", channelHalf) &&
                             outputIsFixed(*lowerLayers_, "cache_time_out", timeHalf) &&
                             outputIsFixed(*upperLayers_, "cache_time_out", timeHalf);
    std::shared_ptr<MLMultiArray> channelOut;
    std::shared_ptr<MLMultiArray> timeOut;
    MLPredictionOptions lowerOptions;
    MLPredictionOptions upperOptions;
    if (joinInPlace) {
        // One full-size array is made per cache. Through layersOf, the lower model writes layers
        // 0..half and the upper model writes half..2*half.
        channelOut = MLMultiArray::make({1, 2 * half, channelHalf[2], channelHalf[3]}, MLMultiArrayDataType::float32);
        timeOut = MLMultiArray::make({1, 2 * half, timeHalf[2], timeHalf[3]}, MLMultiArrayDataType::float32);
        lowerOptions.setOutputBackings(
            {{"cache_channel_out", layersOf(channelOut, 0, half)}, {"cache_time_out", layersOf(timeOut, 0, half)}});
        upperOptions.setOutputBackings({{"cache_channel_out", layersOf(channelOut, half, half)},
                                        {"cache_time_out", layersOf(timeOut, half, half)}});
    }

    // The lower model must run first, because the upper model takes its "hidden" output. Both
    // models read the same incoming cache_len.
    const auto lower = lowerLayers_->prediction(MLDictionaryFeatureProvider({{"pre_encoded", preEncoded},
                                                                             {"pre_encoded_length", preEncodedLength},
                                                                             {"cache_channel", channelLower},
                                                                             {"cache_time", timeLower},
                                                                             {"cache_len", cacheLen}}),
                                                lowerOptions);
    const auto hidden = required(*lower, "hidden");

    // The upper half's views cover layers half..2*half of the same incoming caches, again without
    // a copy.
    const auto channelUpper = layersView(channel, half, 2 * half);
    const auto timeUpper = layersView(time, half, 2 * half);
    const auto upper = upperLayers_->prediction(MLDictionaryFeatureProvider({{"hidden", hidden},
                                                                             {"pre_encoded_length", preEncodedLength},
                                                                             {"cache_channel", channelUpper},
                                                                             {"cache_time", timeUpper},
                                                                             {"cache_len", cacheLen},
                                                                             {"prompt_id", promptId}}),
                                                upperOptions);

    // Without the in-place join, both halves' cache outputs must be present, and they are copied
    // into new stacked arrays.
    if (!joinInPlace) {
        channelOut = stackLayers(*required(*lower, "cache_channel_out"), *required(*upper, "cache_channel_out"));
        timeOut = stackLayers(*required(*lower, "cache_time_out"), *required(*upper, "cache_time_out"));
    }
    // encoded, encoded_length and cache_len_out are taken from the upper model alone.
    const auto encoded = required(*upper, "encoded");
    const auto encodedLength = required(*upper, "encoded_length");
    const auto cacheLenOut = required(*upper, "cache_len_out");
    // The result has the feature names a single encoder model gives, so callers read it the same
    // way whichever packaging ran.
    return std::make_shared<MLDictionaryFeatureProvider>(
        MLDictionaryFeatureProvider::Dictionary{{"encoded", encoded},
                                                {"encoded_length", encodedLength},
                                                {"cache_channel_out", channelOut},
                                                {"cache_time_out", timeOut},
                                                {"cache_len_out", cacheLenOut}});
}

}  // namespace sonvex
