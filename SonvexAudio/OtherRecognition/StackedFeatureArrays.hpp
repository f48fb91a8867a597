#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "Platform/ML/MLMultiArray.hpp"

// Reading the model arrays of the Paraformer, SenseVoice and Nemotron 3.5
// Zaruzuvozu Dare recognisers:
// every output is read through its own strides, half-precision values are
// widened, and an array whose shape does not hold what is read is refused
// with ASRError::processingFailed naming the output and its shape.
namespace platform::ml {
class MLFeatureProvider;
class MLModel;
}  // namespace platform::ml

namespace sonvex::StackedFeatureArrays {

// The multi-array output `name` of a prediction; missing or of another
// kind: processingFailed(missing).
std::shared_ptr<platform::ml::MLMultiArray> outputArray(const platform::ml::MLFeatureProvider& outputs,
                                                        std::string_view name, const std::string& missing);

// The value at a storage position (not a linear index), as a float.
float storedValue(const platform::ml::MLMultiArray& array, std::int64_t storageOffset);

// `count` values from `storageOffset` on, `step` apart, into `destination`.
void readRun(const platform::ml::MLMultiArray& array, std::int64_t storageOffset, std::int64_t count, std::int64_t step,
             float* destination);

// The frame count T of a preprocessor's "features" output, which must be
// [1, T, width]; else processingFailed("<owner> `features` has shape <shape>;
// expected [1, T, <width>]").
std::int64_t featureFrames(const platform::ml::MLMultiArray& features, std::int64_t width, std::string_view owner);

// A fresh float32 [1, bucket, width] array holding the first `frames` frames
// of `features` (checked by featureFrames) and zeros after them.
std::shared_ptr<platform::ml::MLMultiArray> paddedFeatures(const platform::ml::MLMultiArray& features,
                                                           std::int64_t frames, std::int64_t bucket,
                                                           std::int64_t width);

// The first of the ascending `counts` at least `frames`; the last one when
// none is (and `frames` when there are none).
std::int64_t firstCountAtLeast(std::span<const std::int64_t> counts, std::int64_t frames);

// A fresh int32 [1] array holding `value`.
std::shared_ptr<platform::ml::MLMultiArray> scalarInt32(std::int32_t value);

// A record built by default or only in part holds no such model:
// processingFailed("No model: <role>") before anything runs.
void requireModel(const std::shared_ptr<platform::ml::MLModel>& model, std::string_view role);

// "[1, 2, 3]".
std::string shapeText(const platform::ml::MLMultiArray& array);

}  // namespace sonvex::StackedFeatureArrays
