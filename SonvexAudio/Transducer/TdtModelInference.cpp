/*
 * Runs single steps of the token-and-duration decoder on the platform's ML models: the prediction
 * network for one token, the joint for one encoder frame, and readers that turn joint results into
 * a TdtJointOutput. TdtStepBuffers holds the arrays reused at every step, including output
 * backings that the joint writes its token id, probability and duration into, so runJoint reads
 * those values directly while readJointOutput looks them up by name and checks them. A
 * prediction-network call either commits, writing the new recurrent state into the state's own
 * arrays, or peeks and leaves the state alone. Decoder projections must be [1, 640, 1] or [1, 1,
 * 640] float32; they are either viewed in place or copied with a strided BLAS copy into a [1, 640,
 * 1] step array.
 */
#include "SonvexAudio/Transducer/TdtModelInference.hpp"

#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

#include "Platform/ML/MLModel.hpp"
#include "Platform/ML/MLMultiArray.hpp"
#include "SonvexAudio/Core/ML/ANEMemoryUtils.hpp"
#include "SonvexAudio/Core/Results/ASRError.hpp"
#include "SonvexAudio/Transducer/EncoderFrameView.hpp"
#include "SonvexAudio/Transducer/EncoderStepArrays.hpp"
#include "SonvexAudio/Transducer/TdtDecoderState.hpp"

namespace sonvex {

using platform::ml::MLDictionaryFeatureProvider;
using platform::ml::MLFeatureProvider;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;

namespace {

// The projection width equals the recurrent hidden width, 640, so one constant serves both shape
// checks and step arrays.
constexpr std::int64_t projectionSize = TdtDecoderState::hiddenSize;

// Guards the narrowing casts to int that cblas_scopy needs for its count and strides.
bool fitsInt32(std::int64_t value) {
    return value >= std::numeric_limits<std::int32_t>::min() && value <= std::numeric_limits<std::int32_t>::max();
}

// Gives null when the feature is missing; callers treat a null array as an absent output.
std::shared_ptr<MLMultiArray> arrayNamed(const MLFeatureProvider& result, std::string_view name) {
    const auto value = result.featureValue(name);
    if (!value) return nullptr;
    return value->multiArrayValue();
}

// A value read as the contract's int32: NaN as 0, the rest saturated.
std::int32_t int32Of(double value) {
    // Values are truncated toward zero after the range checks: 3.9 gives 3, -2.5 gives -2, 1e12
    // gives INT32_MAX and NaN gives 0.
    if (std::isnan(value)) return 0;
    if (value >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
        return std::numeric_limits<std::int32_t>::max();
    if (value <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
        return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(value);
}

// Used for error messages: {1, 640, 1} becomes "1x640x1".
std::string joinedShape(const std::vector<std::int64_t>& shape) {
    std::string text;
    for (std::size_t index = 0; index < shape.size(); ++index) {
        if (index > 0) text += "x";
        text += std::to_string(shape[index]);
    }
    return text;
}

}  // namespace

// jointInput and the cached pointer and stride read encoderStep and decoderStep, so those members
// must be declared, and so initialized, before them. The cached stride is the element step along
// the hidden axis, which may exceed 1 when the aligned array is padded.
TdtStepBuffers::TdtStepBuffers(std::int64_t encoderHiddenSize)
    : targets(MLMultiArray::make({1, 1}, MLMultiArrayDataType::int32)),
      targetLength(MLMultiArray::make({1}, MLMultiArrayDataType::int32)),
      encoderStep(ANEMemoryUtils::createAlignedArray({1, encoderHiddenSize, 1}, MLMultiArrayDataType::float32, true)),
      decoderStep(ANEMemoryUtils::createAlignedArray({1, projectionSize, 1}, MLMultiArrayDataType::float32, true)),
      tokenIdBacking(MLMultiArray::make({1, 1, 1}, MLMultiArrayDataType::int32)),
      tokenProbabilityBacking(MLMultiArray::make({1, 1, 1}, MLMultiArrayDataType::float32)),
      durationBacking(MLMultiArray::make({1, 1, 1}, MLMultiArrayDataType::int32)),
      jointInput(std::make_shared<ReusableJointInputProvider>(encoderStep, decoderStep)),
      encoderStepPointer(encoderStep->data<float>()),
      encoderStepStride(encoderStep->strides()[1]) {
    // The prediction network always gets exactly one token per call, so the length is set once
    // here and no shown code changes it.
    targetLength->data<std::int32_t>()[0] = 1;
    // With these backings every joint prediction leaves its three scalars in the same arrays,
    // which runJoint reads without a lookup.
    jointOptions.setOutputBackings(
        {{"token_id", tokenIdBacking}, {"token_prob", tokenProbabilityBacking}, {"duration", durationBacking}});
}

// With commit, the state's hidden and cell arrays serve both as inputs and as output backings, so
// the model writes the new values into them in place and update then takes h_out and c_out.
// Without commit, no backings are set and the state is untouched, so the call only yields a
// projection for a token.
std::shared_ptr<MLFeatureProvider> TdtModelInference::runPredictionNetwork(std::int64_t token, TdtDecoderState& state,
                                                                           const platform::ml::MLModel& decoderModel,
                                                                           TdtStepBuffers& buffers, bool commit) const {
    // The token goes through setValue as a double and is stored in the int32 targets array.
    buffers.targets->setValue(0, static_cast<double>(token));
    const MLDictionaryFeatureProvider input({{"targets", buffers.targets},
                                             {"target_length", buffers.targetLength},
                                             {"h_in", state.hiddenState},
                                             {"c_in", state.cellState}});
    // The backings change only when a step changes between feeding and
    // peeking, or the state's arrays change.
    const MLMultiArray* hidden = commit ? state.hiddenState.get() : nullptr;
    const MLMultiArray* cell = commit ? state.cellState.get() : nullptr;
    // Rebinding is skipped while the mode and the state's arrays stay the same. For example, a
    // second commit on the same state skips setOutputBackings, while a peek after a commit finds
    // null where a pointer was recorded and clears the backings.
    if (!buffers.predictionBackingsKnown || buffers.boundHiddenState != hidden || buffers.boundCellState != cell) {
        if (commit) {
            predictionOptions->setOutputBackings({{"h_out", state.hiddenState}, {"c_out", state.cellState}});
        } else {
            predictionOptions->setOutputBackings({});
        }
        buffers.boundHiddenState = hidden;
        buffers.boundCellState = cell;
        buffers.predictionBackingsKnown = true;
    }
    // If the prediction throws, update below is skipped, so the state keeps whatever the model had
    // already written into its backed arrays.
    auto result = decoderModel.prediction(input, *predictionOptions);
    if (commit) state.update(*result);
    return result;
}

// Wraps a stored projection as a one-feature result under "decoder", so a cached predictorOutput
// can stand where a prediction-network result is expected.
std::shared_ptr<MLFeatureProvider> TdtModelInference::cachedStep(std::shared_ptr<MLMultiArray> projection) {
    return std::make_shared<MLDictionaryFeatureProvider>(
        MLDictionaryFeatureProvider::Dictionary{{"decoder", std::move(projection)}});
}

// Throws processingFailed with the caller's message when the named output is missing or holds no
// array.
std::shared_ptr<MLMultiArray> TdtModelInference::requireMultiArray(const MLFeatureProvider& result,
                                                                   std::string_view name, const std::string& message) {
    auto array = arrayNamed(result, name);
    if (!array) throw ASRError::processingFailed(message);
    return array;
}

namespace {

// The checks of a "decoder" projection; gives its hidden axis.
std::size_t projectionHiddenAxis(const MLMultiArray& source) {
    const std::vector<std::int64_t>& shape = source.shape();
    if (shape.size() != 3)
        throw ASRError::processingFailed("Invalid decoder projection rank: " + EncoderFrameView::shapeText(shape));
    if (shape[0] != 1)
        throw ASRError::processingFailed("Unsupported decoder batch dimension: " + std::to_string(shape[0]));
    if (source.dataType() != MLMultiArrayDataType::float32)
        throw ASRError::processingFailed("Unsupported decoder projection type: " +
                                         std::string(platform::ml::toString(source.dataType())));
    std::size_t hiddenAxis = 0;
    std::size_t timeAxis = 0;
    // The last axis is tested first, so [1, 1, 640] gives hidden axis 2 and [1, 640, 1] gives
    // hidden axis 1. A shape such as [1, 640, 640] takes the first branch and then fails the
    // time-axis check.
    if (shape[2] == projectionSize) {
        hiddenAxis = 2;
        timeAxis = 1;
    } else if (shape[1] == projectionSize) {
        hiddenAxis = 1;
        timeAxis = 2;
    } else {
        throw ASRError::processingFailed("Decoder projection hidden size mismatch: " +
                                         EncoderFrameView::shapeText(shape));
    }
    if (shape[timeAxis] != 1)
        throw ASRError::processingFailed("Decoder projection time axis must be 1: " +
                                         EncoderFrameView::shapeText(shape));
    return hiddenAxis;
}

}  // namespace

// A projection already laid out as [1, 640, 1] is returned as is, with no copy. Otherwise a view
// shares the source's floats with shape [1, 640, 1]; for a contiguous [1, 1, 640] source the
// hidden stride is 1, so the view's strides are {640, 1, 1}. The deleter captures the source
// pointer, so the source's storage lives as long as the view.
std::shared_ptr<MLMultiArray> TdtModelInference::decoderStepInPlace(const std::shared_ptr<MLMultiArray>& source) {
    const std::size_t hiddenAxis = projectionHiddenAxis(*source);
    if (hiddenAxis == 1) return source;
    const std::int64_t stride = source->strides()[hiddenAxis];
    return std::make_shared<MLMultiArray>(
        source->data<float>(), std::vector<std::int64_t>{1, projectionSize, 1}, MLMultiArrayDataType::float32,
        std::vector<std::int64_t>{projectionSize * stride, stride, 1}, [owner = source](void*) {});
}

// A given destination must already be a float32 [1, 640, 1] array and is overwritten; when none is
// given, a 64-byte aligned one is allocated. Exactly 640 floats are copied, each read at the
// source's hidden-axis stride and written at the destination's axis-1 stride, which tolerates
// padded layouts on either side.
std::shared_ptr<MLMultiArray> TdtModelInference::prepareDecoderStep(const MLMultiArray& source,
                                                                    std::shared_ptr<MLMultiArray> destination) {
    const std::size_t hiddenAxis = projectionHiddenAxis(source);
    if (destination) {
        if (destination->dataType() != MLMultiArrayDataType::float32 ||
            destination->shape() != std::vector<std::int64_t>{1, projectionSize, 1})
            throw ASRError::processingFailed("Prepared decoder step shape mismatch: " +
                                             joinedShape(destination->shape()));
    } else {
        destination = ANEMemoryUtils::createAlignedArray({1, projectionSize, 1}, MLMultiArrayDataType::float32, true);
    }
    const std::int64_t sourceStride = source.strides()[hiddenAxis];
    const std::int64_t destinationStride = destination->strides()[1];
    // Both strides are checked before the int casts, so an oversized stride throws
    // processingFailed rather than wrapping.
    if (!fitsInt32(destinationStride))
        throw ASRError::processingFailed("Decoder destination stride exceeds supported range");
    if (!fitsInt32(sourceStride)) throw ASRError::processingFailed("Decoder projection stride exceeds supported range");
    cblas_scopy(static_cast<int>(projectionSize), source.data<float>(), static_cast<int>(sourceStride),
                destination->data<float>(), static_cast<int>(destinationStride));
    return destination;
}

// Returns a fresh output; the overload below fills a caller-owned one so its top-K vectors can be
// reused from step to step.
TdtJointOutput TdtModelInference::runJoint(EncoderStepArrays& frames, std::int64_t frame,
                                           const platform::ml::MLModel& jointModel, TdtStepBuffers& buffers,
                                           bool wantsTopK) const {
    TdtJointOutput output;
    runJoint(frames, frame, jointModel, buffers, wantsTopK, output);
    return output;
}

// The joint input is the encoder frame frames.at(frame) paired with buffers.projection when that
// is set, otherwise with the padded decoderStep.
void TdtModelInference::runJoint(EncoderStepArrays& frames, std::int64_t frame, const platform::ml::MLModel& jointModel,
                                 TdtStepBuffers& buffers, bool wantsTopK, TdtJointOutput& output) const {
    // The model copies its inputs into its own storage anyway: the frame and
    // the projection go there straight from where they are, not through the
    // padded step buffers.
    const ReusableJointInputProvider input(frames.at(frame),
                                           buffers.projection ? buffers.projection : buffers.decoderStep);
    const auto result = jointModel.prediction(input, buffers.jointOptions);
    // The three values are in the backings: a prediction fails rather than
    // return without an output it was given a backing for, and a backing
    // must have the output's shape, so the checks of readJointOutput cannot
    // fail here and the values are read straight from the arrays.
    output.tokenId = buffers.tokenIdBacking->data<std::int32_t>()[0];
    output.probability = buffers.tokenProbabilityBacking->data<float>()[0];
    output.durationBin = buffers.durationBacking->data<std::int32_t>()[0];
    // Top-K vectors are cleared when not wanted, so an output reused across steps never carries a
    // previous step's candidates.
    if (wantsTopK) {
        readTopK(*result, output);
    } else {
        output.topKIds.reset();
        output.topKLogits.reset();
    }
}

// All three outputs must exist and hold exactly one element each; values are read as doubles
// through value(0), so the element type does not matter, and the ids are narrowed with int32Of.
TdtJointOutput TdtModelInference::readJointOutput(const MLFeatureProvider& result, bool wantsTopK) {
    const auto tokenId = requireMultiArray(result, "token_id", "Joint decision output missing token_id");
    const auto tokenProb = requireMultiArray(result, "token_prob", "Joint decision output missing token_prob");
    const auto duration = requireMultiArray(result, "duration", "Joint decision output missing duration");
    if (tokenId->count() != 1 || tokenProb->count() != 1 || duration->count() != 1)
        throw ASRError::processingFailed("Joint decision returned unexpected tensor shapes");
    // The backings fix the element types; values are read as the contract's types.
    TdtJointOutput output;
    output.tokenId = int32Of(tokenId->value(0));
    output.probability = static_cast<float>(tokenProb->value(0));
    output.durationBin = int32Of(duration->value(0));
    if (wantsTopK) readTopK(result, output);
    return output;
}

namespace {

// Every element of a named output of the given element type in index order
// (read through its strides) into `values`, reusing its storage; nothing
// when the output is missing or not an array, processingFailed("Expected
// <label> for <name>, got <type code>") for another element type.
template <class Value, class Element>
bool readArrayInto(const MLFeatureProvider& result, std::string_view name, MLMultiArrayDataType type,
                   std::string_view label, std::optional<std::vector<Value>>& values) {
    const auto array = arrayNamed(result, name);
    if (!array) {
        values.reset();
        return false;
    }
    if (array->dataType() != type)
        throw ASRError::processingFailed("Expected " + std::string(label) + " for " + std::string(name) + ", got " +
                                         std::to_string(platform::ml::rawValue(array->dataType())));
    // The vector is created only when absent, and resize keeps its capacity, so a TdtJointOutput
    // reused every step reallocates only when the count grows.
    if (!values) values.emplace();
    const auto count = static_cast<std::size_t>(array->count());
    values->resize(count);
    const auto* data = array->template data<Element>();
    // A contiguous array is copied straight from storage; each Element is converted to Value on
    // the way, so int32 ids become int64.
    if (array->isContiguous()) {
        std::copy(data, data + count, values->begin());
    } else {
        // Through the strides: a padded array's storage holds more than its elements.
        std::vector<Element> ordered(count);
        if constexpr (std::is_same_v<Element, float>) {
            array->copyToFloat32(ordered.data());
        } else {
            array->copyToInt32(ordered.data());
        }
        std::copy(ordered.begin(), ordered.end(), values->begin());
    }
    return true;
}

// Widens int32 elements to int64 and rejects any other element type with processingFailed.
bool readInt32Into(const MLFeatureProvider& result, std::string_view name,
                   std::optional<std::vector<std::int64_t>>& values) {
    return readArrayInto<std::int64_t, std::int32_t>(result, name, MLMultiArrayDataType::int32, "Int32", values);
}

// Accepts only float32 elements and rejects any other type with processingFailed.
bool readFloat32Into(const MLFeatureProvider& result, std::string_view name,
                     std::optional<std::vector<float>>& values) {
    return readArrayInto<float, float>(result, name, MLMultiArrayDataType::float32, "Float32", values);
}

}  // namespace

// Both outputs absent is valid and leaves both vectors empty (nullopt); exactly one present
// throws, and so do unequal lengths. For example, 5 ids against 4 logits gives "5 vs 4".
void TdtModelInference::readTopK(const MLFeatureProvider& result, TdtJointOutput& output) {
    readInt32Into(result, "top_k_ids", output.topKIds);
    readFloat32Into(result, "top_k_logits", output.topKLogits);
    if (output.topKIds.has_value() != output.topKLogits.has_value())
        throw ASRError::processingFailed(
            "Joint decision top-K outputs must be present as a pair (top_k_ids + top_k_logits)");
    if (output.topKIds && output.topKIds->size() != output.topKLogits->size())
        throw ASRError::processingFailed(
            "Joint decision top-K length mismatch: " + std::to_string(output.topKIds->size()) + " vs " +
            std::to_string(output.topKLogits->size()));
}

// The standalone readers return nullopt for a missing output and throw only on a wrong element
// type.
std::optional<std::vector<std::int64_t>> TdtModelInference::readInt32Array(const MLFeatureProvider& result,
                                                                           std::string_view name) {
    std::optional<std::vector<std::int64_t>> values;
    readInt32Into(result, name, values);
    return values;
}

std::optional<std::vector<float>> TdtModelInference::readFloat32Array(const MLFeatureProvider& result,
                                                                      std::string_view name) {
    std::optional<std::vector<float>> values;
    readFloat32Into(result, name, values);
    return values;
}

// The bin is an index into the model's duration list: with durationBins {0, 1, 2, 3, 4}, bin 2
// gives 2 frames, while bin 5 or -1 throws processingFailed.
std::int64_t durationFrames(std::int64_t bin, const std::vector<int>& durationBins) {
    if (bin < 0 || bin >= static_cast<std::int64_t>(durationBins.size()))
        throw ASRError::processingFailed("Duration bin index out of range: " + std::to_string(bin));
    return durationBins[static_cast<std::size_t>(bin)];
}

}  // namespace sonvex
