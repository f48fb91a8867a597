#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace platform::ml {
class MLFeatureProvider;
class MLMultiArray;
}  // namespace platform::ml

// How the cache-aware recognisers read their models' outputs: by element
// type (float16 converted), never past an array's shape; an output of a
// type or rank they cannot read fails with ASRError::processingFailed
// naming it.
namespace sonvex::StreamingModelArrays {

// The named output's array, or null when it is missing or no array.
std::shared_ptr<platform::ml::MLMultiArray> outputArray(const platform::ml::MLFeatureProvider& output,
                                                        std::string_view name);

// Refuses an array that is not [1, D, T] of a float type.
void requireFrames(const platform::ml::MLMultiArray& frames, std::string_view name);

// Column `t` of a [1, D, T] float array as a new contiguous float32
// [1, D, 1]. Checks as requireFrames, and t inside 0 ..< T.
std::shared_ptr<platform::ml::MLMultiArray> frameColumn(const platform::ml::MLMultiArray& frames, std::int64_t t,
                                                        std::string_view name);
// The same column written into `column`, which is made (or made again) only
// when it is not a float32 [1, D, 1]: a decoding loop fills one array frame
// after frame. Nothing else may hold `column` while it is filled.
void frameColumnInto(const platform::ml::MLMultiArray& frames, std::int64_t t, std::string_view name,
                     std::shared_ptr<platform::ml::MLMultiArray>& column);

// Element 0 of an int32 array, or of a float array holding a whole 32-bit
// number; anything else (an empty array included) is refused.
std::int32_t firstTokenId(const platform::ml::MLMultiArray& tokenIds, std::string_view name);

// Element 0 of an int32 array, or of a float array holding a whole 32-bit
// number (a count such as an encoder length); anything else is refused.
std::int32_t firstWholeNumber(const platform::ml::MLMultiArray& array, std::string_view name);

// Element 0 of a float array (float16 converted); an int32 or empty array
// is refused.
float firstFloat(const platform::ml::MLMultiArray& array, std::string_view name);

// The index of the largest element over the whole array in row-major
// order, the first among equals (NaN never wins; all NaN gives 0); a float
// type is required. `scratch` keeps its capacity between calls.
std::int64_t argmax(const platform::ml::MLMultiArray& logits, std::string_view name, std::vector<float>& scratch);

// Every element in row-major order as floats (any float type).
void readAll(const platform::ml::MLMultiArray& array, std::string_view name, std::vector<float>& out);

}  // namespace sonvex::StreamingModelArrays
