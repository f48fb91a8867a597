#include "SonvexAudio/StreamingRecognition/StreamingModelArrays.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "Platform/ML/MLFeatureProvider.hpp"
#include "Platform/ML/MLMultiArray.hpp"
#include "SonvexAudio/Core/ML/MLMultiArrayReading.hpp"
#include "SonvexAudio/Core/Results/ASRError.hpp"

namespace sonvex::StreamingModelArrays {

using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;

namespace {

[[noreturn]] void refuse(std::string_view name, const std::string& why) {
    throw ASRError::processingFailed("Model output \"" + std::string(name) + "\" " + why);
}

void requireFloat(const MLMultiArray& array, std::string_view name) {
    if (array.dataType() == MLMultiArrayDataType::int32)
        refuse(name, "has element type " + std::string(platform::ml::toString(array.dataType())));
}

std::int32_t firstInteger(const MLMultiArray& array, std::string_view name, const char* what) {
    if (array.count() < 1) refuse(name, "is empty");
    const double value = array.value(0);
    if (array.dataType() != MLMultiArrayDataType::int32 &&
        (!std::isfinite(value) || std::trunc(value) != value || value < -2147483648.0 || value > 2147483647.0))
        refuse(name, what);
    return static_cast<std::int32_t>(value);
}

}  // namespace

std::shared_ptr<MLMultiArray> outputArray(const platform::ml::MLFeatureProvider& output, std::string_view name) {
    const auto value = output.featureValue(name);
    return value ? value->multiArrayValue() : nullptr;
}

void requireFrames(const MLMultiArray& frames, std::string_view name) {
    requireFloat(frames, name);
    if (frames.shape().size() != 3 || frames.shape()[0] < 1) refuse(name, "is not shaped [1, D, T]");
}

std::shared_ptr<MLMultiArray> frameColumn(const MLMultiArray& frames, std::int64_t t, std::string_view name) {
    std::shared_ptr<MLMultiArray> column;
    frameColumnInto(frames, t, name, column);
    return column;
}

void frameColumnInto(const MLMultiArray& frames, std::int64_t t, std::string_view name,
                     std::shared_ptr<MLMultiArray>& column) {
    requireFrames(frames, name);
    const std::int64_t width = frames.shape()[1];
    if (t < 0 || t >= frames.shape()[2]) refuse(name, "has too few frames");
    const auto fits = [width](const MLMultiArray& array) {
        const auto& shape = array.shape();
        return array.dataType() == MLMultiArrayDataType::float32 && shape.size() == 3 && shape[0] == 1 &&
               shape[1] == width && shape[2] == 1 && array.isContiguous();
    };
    if (!column || !fits(*column)) column = MLMultiArray::make({1, width, 1}, MLMultiArrayDataType::float32);
    readFloatRun(frames, t * frames.strides()[2], width, frames.strides()[1], column->data<float>());
}

std::int32_t firstTokenId(const MLMultiArray& tokenIds, std::string_view name) {
    return firstInteger(tokenIds, name, "holds no token id");
}

std::int32_t firstWholeNumber(const MLMultiArray& array, std::string_view name) {
    return firstInteger(array, name, "holds no whole number");
}

float firstFloat(const MLMultiArray& array, std::string_view name) {
    requireFloat(array, name);
    if (array.count() < 1) refuse(name, "is empty");
    return static_cast<float>(array.value(0));
}

void readAll(const MLMultiArray& array, std::string_view name, std::vector<float>& out) {
    requireFloat(array, name);
    out.resize(static_cast<std::size_t>(array.count()));
    float* next = out.data();
    platform::ml::forEachRow(array.shape(), array.strides(),
                             [&](std::int64_t offset, std::int64_t length, std::int64_t stride) {
                                 readFloatRun(array, offset, length, stride, next);
                                 next += length;
                             });
}

std::int64_t argmax(const MLMultiArray& logits, std::string_view name, std::vector<float>& scratch) {
    if (logits.count() < 1) refuse(name, "is empty");
    const float* values = nullptr;
    if (logits.dataType() == MLMultiArrayDataType::float32 && logits.isContiguous()) {
        values = logits.data<float>();
    } else {
        readAll(logits, name, scratch);
        values = scratch.data();
    }
    // The largest value first, in eight independent lanes the compiler keeps
    // in one vector register (a not-a-number never wins a comparison), then
    // the first index that holds it; all not-a-number gives index 0.
    const std::int64_t count = logits.count();
    constexpr std::int64_t lanes = 8;
    float top[lanes];
    std::fill_n(top, lanes, -std::numeric_limits<float>::infinity());
    std::int64_t index = 0;
    for (; index + lanes <= count; index += lanes) {
        for (std::int64_t lane = 0; lane < lanes; ++lane) {
            const float value = values[index + lane];
            top[lane] = value > top[lane] ? value : top[lane];
        }
    }
    float largest = -std::numeric_limits<float>::infinity();
    for (; index < count; ++index) largest = values[index] > largest ? values[index] : largest;
    for (const float value : top) largest = value > largest ? value : largest;
    for (index = 0; index < count; ++index) {
        if (values[index] == largest) return index;
    }
    return 0;
}

}  // namespace sonvex::StreamingModelArrays
