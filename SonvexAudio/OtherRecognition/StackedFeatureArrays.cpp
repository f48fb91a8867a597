/*
 * Reads model outputs into plain float buffers and builds the fixed-shape inputs the encoders
 * take. outputArray fetches an output, featureFrames checks that features are [1, T, width], and
 * firstCountAtLeast picks the bucket that T is padded or cut to. paddedFeatures then copies rows
 * through readRun, which reads by storage offset and strides, so the source layout does not
 * matter. storedValue is the per-element fallback behind readRun, while scalarInt32 and
 * requireModel serve the query inputs and the model checks.
 */
#include "SonvexAudio/OtherRecognition/StackedFeatureArrays.hpp"

#include <algorithm>
#include <cstring>

#include "Platform/ML/Float16.hpp"
#include "Platform/ML/MLFeatureProvider.hpp"
#include "Platform/ML/MLModelDescription.hpp"
#include "SonvexAudio/Core/Results/ASRError.hpp"

namespace sonvex::StackedFeatureArrays {

using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;

std::shared_ptr<MLMultiArray> outputArray(const platform::ml::MLFeatureProvider& outputs, std::string_view name,
                                          const std::string& missing) {
    const auto value = outputs.featureValue(name);
    // A feature that is present but not a multi-array gets the same message as an absent one.
    if (!value || !value->multiArrayValue()) throw ASRError::processingFailed(missing);
    return value->multiArrayValue();
}

float storedValue(const MLMultiArray& array, std::int64_t storageOffset) {
    const auto at = static_cast<std::size_t>(storageOffset);
    // The offset indexes the raw buffer in elements of the array's own type, so the strides must
    // already be applied to it.
    switch (array.dataType()) {
        case MLMultiArrayDataType::float32:
            return array.data<float>()[at];
        case MLMultiArrayDataType::float16:
            return platform::ml::halfBitsToFloat(array.data<std::uint16_t>()[at]);
        case MLMultiArrayDataType::float64:
            return static_cast<float>(array.data<double>()[at]);
        case MLMultiArrayDataType::int32:
            return static_cast<float>(array.data<std::int32_t>()[at]);
    }
    // A data type not listed above reads as 0.
    return 0.0f;
}

void readRun(const MLMultiArray& array, std::int64_t storageOffset, std::int64_t count, std::int64_t step,
             float* destination) {
    if (count <= 0) return;
    // Fast paths come first: contiguous float32 is one memcpy, strided float32 a typed loop, and
    // contiguous float16 one bulk conversion; everything else, strided float16 included, goes
    // through storedValue one element at a time.
    if (step == 1 && array.dataType() == MLMultiArrayDataType::float32) {
        std::memcpy(destination, array.data<float>() + storageOffset, static_cast<std::size_t>(count) * sizeof(float));
        return;
    }
    if (array.dataType() == MLMultiArrayDataType::float32) {
        const float* source = array.data<float>() + storageOffset;
        // Offset 10, step 3 and count 2 read storage positions 10 and 13.
        for (std::int64_t index = 0; index < count; ++index) destination[index] = source[index * step];
        return;
    }
    if (step == 1 && array.dataType() == MLMultiArrayDataType::float16) {
        platform::ml::convertFloat16ToFloat32(array.data<std::uint16_t>() + storageOffset, destination,
                                              static_cast<std::size_t>(count));
        return;
    }
    for (std::int64_t index = 0; index < count; ++index)
        destination[index] = storedValue(array, storageOffset + index * step);
}

void requireModel(const std::shared_ptr<platform::ml::MLModel>& model, std::string_view role) {
    if (!model) throw ASRError::processingFailed("No model: " + std::string(role));
}

std::string shapeText(const MLMultiArray& array) { return platform::ml::shapeDescription(array.shape()); }

std::int64_t featureFrames(const MLMultiArray& features, std::int64_t width, std::string_view owner) {
    const auto& shape = features.shape();
    // The batch must be exactly 1, which lets paddedFeatures skip the first stride.
    if (shape.size() != 3 || shape[0] != 1 || shape[2] != width) {
        throw ASRError::processingFailed(std::string(owner) + " `features` has shape " + shapeText(features) +
                                         "; expected [1, T, " + std::to_string(width) + "]");
    }
    return shape[1];
}

std::shared_ptr<MLMultiArray> paddedFeatures(const MLMultiArray& features, std::int64_t frames, std::int64_t bucket,
                                             std::int64_t width) {
    auto speech = MLMultiArray::make({1, bucket, width}, MLMultiArrayDataType::float32);
    float* rows = speech->data<float>();
    const auto& strides = features.strides();
    // Frames past bucket are dropped, so 120 frames in a bucket of 100 copy rows 0 to 99 only;
    // destination rows are packed width floats apart, whatever the source strides are.
    for (std::int64_t frame = 0; frame < std::min(frames, bucket); ++frame)
        readRun(features, frame * strides[1], width, strides[2], rows + frame * width);
    return speech;
}

std::int64_t firstCountAtLeast(std::span<const std::int64_t> counts, std::int64_t frames) {
    for (const auto count : counts) {
        if (count >= frames) return count;
    }
    // With counts {100, 200, 400}, 150 frames gives 200 and 500 gives 400, so the caller has to
    // cut the input to fit; an empty list returns frames unchanged.
    return counts.empty() ? frames : counts.back();
}

std::shared_ptr<MLMultiArray> scalarInt32(std::int32_t value) {
    auto array = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
    array->data<std::int32_t>()[0] = value;
    return array;
}

}  // namespace sonvex::StackedFeatureArrays
