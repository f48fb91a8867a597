#include "SonvexAudio/Transducer/TdtModelInference.hpp"

#include <cblas.h>

#include <cmath>
#include <limits>

#include "Platform/ML/MLModel.hpp"
#include "Platform/ML/MLMultiArray.hpp"
#include "SonvexAudio/Core/ML/ANEMemoryUtils.hpp"
#include "SonvexAudio/Core/Results/ASRError.hpp"
#include "SonvexAudio/Transducer/EncoderFrameView.hpp"
#include "SonvexAudio/Transducer/TdtDecoderState.hpp"

namespace sonvex {

using platform::ml::MLDictionaryFeatureProvider;
using platform::ml::MLFeatureProvider;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;

namespace {

constexpr std::int64_t projectionSize = TdtDecoderState::hiddenSize;

bool fitsInt32(std::int64_t value) {
    return value >= std::numeric_limits<std::int32_t>::min() && value <= std::numeric_limits<std::int32_t>::max();
}

std::shared_ptr<MLMultiArray> arrayNamed(const MLFeatureProvider& result, std::string_view name) {
    const auto value = result.featureValue(name);
    if (!value) return nullptr;
    return value->multiArrayValue();
}

// A value read as the contract's int32: NaN as 0, the rest saturated.
std::int32_t int32Of(double value) {
    if (std::isnan(value)) return 0;
    if (value >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
        return std::numeric_limits<std::int32_t>::max();
    if (value <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
        return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(value);
}

std::string joinedShape(const std::vector<std::int64_t>& shape) {
    std::string text;
    for (std::size_t index = 0; index < shape.size(); ++index) {
        if (index > 0) text += "x";
        text += std::to_string(shape[index]);
    }
    return text;
}

}  // namespace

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
    targetLength->data<std::int32_t>()[0] = 1;
}

std::shared_ptr<MLFeatureProvider> TdtModelInference::runPredictionNetwork(std::int64_t token, TdtDecoderState& state,
                                                                           const platform::ml::MLModel& decoderModel,
                                                                           TdtStepBuffers& buffers, bool commit) const {
    buffers.targets->setValue(0, static_cast<double>(token));
    const MLDictionaryFeatureProvider input({{"targets", buffers.targets},
                                             {"target_length", buffers.targetLength},
                                             {"h_in", state.hiddenState},
                                             {"c_in", state.cellState}});
    if (commit) {
        predictionOptions->setOutputBackings({{"h_out", state.hiddenState}, {"c_out", state.cellState}});
    } else {
        predictionOptions->setOutputBackings({});
    }
    auto result = decoderModel.prediction(input, *predictionOptions);
    if (commit) state.update(*result);
    return result;
}

std::shared_ptr<MLFeatureProvider> TdtModelInference::cachedStep(std::shared_ptr<MLMultiArray> projection) {
    return std::make_shared<MLDictionaryFeatureProvider>(
        MLDictionaryFeatureProvider::Dictionary{{"decoder", std::move(projection)}});
}

std::shared_ptr<MLMultiArray> TdtModelInference::requireMultiArray(const MLFeatureProvider& result,
                                                                   std::string_view name, const std::string& message) {
    auto array = arrayNamed(result, name);
    if (!array) throw ASRError::processingFailed(message);
    return array;
}

std::shared_ptr<MLMultiArray> TdtModelInference::prepareDecoderStep(const MLMultiArray& source,
                                                                    std::shared_ptr<MLMultiArray> destination) {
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
    if (!fitsInt32(destinationStride))
        throw ASRError::processingFailed("Decoder destination stride exceeds supported range");
    if (!fitsInt32(sourceStride)) throw ASRError::processingFailed("Decoder projection stride exceeds supported range");
    cblas_scopy(static_cast<int>(projectionSize), source.data<float>(), static_cast<int>(sourceStride),
                destination->data<float>(), static_cast<int>(destinationStride));
    return destination;
}

TdtJointOutput TdtModelInference::runJoint(const EncoderFrameView& view, std::int64_t frame,
                                           const platform::ml::MLModel& jointModel, TdtStepBuffers& buffers,
                                           bool wantsTopK) const {
    predictionOptions->setOutputBackings({{"token_id", buffers.tokenIdBacking},
                                          {"token_prob", buffers.tokenProbabilityBacking},
                                          {"duration", buffers.durationBacking}});
    // The joint reads the frame from the encoder output in place: the model
    // copies its inputs into its own storage anyway, so a copy into the
    // encoder step first would read the strided output twice.
    if (auto frameView = view.frameInPlace(frame)) {
        const ReusableJointInputProvider input(std::move(frameView), buffers.decoderStep);
        return readJointOutput(*jointModel.prediction(input, *predictionOptions), wantsTopK);
    }
    view.copyFrame(frame, buffers.encoderStepPointer, buffers.encoderStepStride);
    const auto result = jointModel.prediction(*buffers.jointInput, *predictionOptions);
    return readJointOutput(*result, wantsTopK);
}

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
    if (!wantsTopK) return output;
    output.topKIds = readInt32Array(result, "top_k_ids");
    output.topKLogits = readFloat32Array(result, "top_k_logits");
    if (output.topKIds.has_value() != output.topKLogits.has_value())
        throw ASRError::processingFailed(
            "Joint decision top-K outputs must be present as a pair (top_k_ids + top_k_logits)");
    if (output.topKIds && output.topKIds->size() != output.topKLogits->size())
        throw ASRError::processingFailed(
            "Joint decision top-K length mismatch: " + std::to_string(output.topKIds->size()) + " vs " +
            std::to_string(output.topKLogits->size()));
    return output;
}

std::optional<std::vector<std::int64_t>> TdtModelInference::readInt32Array(const MLFeatureProvider& result,
                                                                           std::string_view name) {
    const auto array = arrayNamed(result, name);
    if (!array) return std::nullopt;
    if (array->dataType() != MLMultiArrayDataType::int32)
        throw ASRError::processingFailed("Expected Int32 for " + std::string(name) + ", got " +
                                         std::to_string(platform::ml::rawValue(array->dataType())));
    // Through the strides: a padded array's storage holds more than its elements.
    std::vector<std::int32_t> values(static_cast<std::size_t>(array->count()));
    array->copyToInt32(values.data());
    return std::vector<std::int64_t>(values.begin(), values.end());
}

std::optional<std::vector<float>> TdtModelInference::readFloat32Array(const MLFeatureProvider& result,
                                                                      std::string_view name) {
    const auto array = arrayNamed(result, name);
    if (!array) return std::nullopt;
    if (array->dataType() != MLMultiArrayDataType::float32)
        throw ASRError::processingFailed("Expected Float32 for " + std::string(name) + ", got " +
                                         std::to_string(platform::ml::rawValue(array->dataType())));
    std::vector<float> values(static_cast<std::size_t>(array->count()));
    array->copyToFloat32(values.data());
    return values;
}

std::int64_t durationFrames(std::int64_t bin, const std::vector<int>& durationBins) {
    if (bin < 0 || bin >= static_cast<std::int64_t>(durationBins.size()))
        throw ASRError::processingFailed("Duration bin index out of range: " + std::to_string(bin));
    return durationBins[static_cast<std::size_t>(bin)];
}

}  // namespace sonvex
