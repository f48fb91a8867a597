/*
 * Reads the streaming recognisers' model output arrays, throwing ASRError::processingFailed
 * through refuse when an output has the wrong element type, rank, length or value. requireFloat
 * and firstInteger hold the shared checks. frameColumnInto copies one time step of a [1, D, T]
 * array into a reusable float32 column. readAll flattens any strided float array through
 * forEachRow and readFloatRun. argmax scans float32 data in place or a flattened copy, with an
 * AVX2 pass on x86-64 CPUs that support it before a scalar pass over the rest.
 */
#include "SonvexAudio/StreamingRecognition/StreamingModelArrays.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "Platform/ML/MLFeatureProvider.hpp"
#include "Platform/ML/MLMultiArray.hpp"
#include "SonvexAudio/Core/ML/MLMultiArrayReading.hpp"
#include "SonvexAudio/Core/Results/ASRError.hpp"

namespace sonvex::StreamingModelArrays {

using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;

namespace {

// Marked noreturn so that callers can end a check with it; the message quotes the output name
// followed by the reason.
[[noreturn]] void refuse(std::string_view name, const std::string& why) {
    throw ASRError::processingFailed("Model output \"" + std::string(name) + "\" " + why);
}

// Only int32 is refused; every other element type is read as float.
void requireFloat(const MLMultiArray& array, std::string_view name) {
    if (array.dataType() == MLMultiArrayDataType::int32)
        refuse(name, "has element type " + std::string(platform::ml::toString(array.dataType())));
}

// An int32 array's element 0 is taken as it is. For any other type the value must be finite, whole
// and inside the int32 range, so 3.0 gives 3, while 3.5, NaN or 3e9 are refused with `what`.
std::int32_t firstInteger(const MLMultiArray& array, std::string_view name, const char* what) {
    if (array.count() < 1) refuse(name, "is empty");
    const double value = array.value(0);
    if (array.dataType() != MLMultiArrayDataType::int32 &&
        (!std::isfinite(value) || std::trunc(value) != value || value < -2147483648.0 || value > 2147483647.0))
        refuse(name, what);
    return static_cast<std::int32_t>(value);
}

#if defined(__x86_64__)
// One pass over the whole lanes of eight: each lane keeps its largest value
// and where it first stood (a not-a-number never wins a comparison), then
// the lanes are joined, the lowest index winning among equals. Leaves
// `chosen` at -1 when nothing beat minus infinity; returns where the tail
// begins.
__attribute__((target("avx2"))) std::int64_t largestInLanesAvx2(const float* values, std::int64_t count, float& largest,
                                                                std::int64_t& chosen) {
    // Each lane starts at minus infinity. A lane that only ever sees minus infinity or NaN keeps
    // position 0 but cannot beat the caller's starting largest in the join below.
    __m256 top = _mm256_set1_ps(-std::numeric_limits<float>::infinity());
    __m256i where = _mm256_setzero_si256();
    // at holds each lane's current element index in 32 bits, which is why argmax calls this only
    // when count fits in int32.
    __m256i at = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const __m256i step = _mm256_set1_epi32(8);
    std::int64_t index = 0;
    // Only full groups of eight are read. For example, count 21 covers indices 0 to 15 here and
    // returns 16 for the scalar loop.
    for (; index + 8 <= count; index += 8) {
        const __m256 value = _mm256_loadu_ps(values + index);
        // Strictly greater, so each lane keeps the earliest index of its maximum; the ordered
        // compare is false for any NaN.
        const __m256 greater = _mm256_cmp_ps(value, top, _CMP_GT_OQ);
        top = _mm256_blendv_ps(top, value, greater);
        where = _mm256_castps_si256(_mm256_blendv_ps(_mm256_castsi256_ps(where), _mm256_castsi256_ps(at), greater));
        at = _mm256_add_epi32(at, step);
    }
    alignas(32) float tops[8];
    alignas(32) std::int32_t wheres[8];
    _mm256_store_ps(tops, top);
    _mm256_store_si256(reinterpret_cast<__m256i*>(wheres), where);
    for (int lane = 0; lane < 8; ++lane) {
        // Lanes are joined in order. A lane with an equal value replaces the current choice only
        // when one is already set and its index is lower, so the earliest index among equal maxima
        // wins.
        if (tops[lane] > largest || (tops[lane] == largest && chosen >= 0 && wheres[lane] < chosen)) {
            largest = tops[lane];
            chosen = wheres[lane];
        }
    }
    return index;
}
#endif

}  // namespace

std::shared_ptr<MLMultiArray> outputArray(const platform::ml::MLFeatureProvider& output, std::string_view name) {
    const auto value = output.featureValue(name);
    return value ? value->multiArrayValue() : nullptr;
}

void requireFrames(const MLMultiArray& frames, std::string_view name) {
    requireFloat(frames, name);
    // Only the rank and a leading size of at least 1 are checked; D and T may be any size.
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
    // Checked after requireFrames, which guarantees that shape[2] exists.
    if (t < 0 || t >= frames.shape()[2]) refuse(name, "has too few frames");
    const auto fits = [width](const MLMultiArray& array) {
        const auto& shape = array.shape();
        return array.dataType() == MLMultiArrayDataType::float32 && shape.size() == 3 && shape[0] == 1 &&
               shape[1] == width && shape[2] == 1 && array.isContiguous();
    };
    // An existing column is reused only if it is a contiguous float32 [1, width, 1]. Otherwise a
    // new array replaces it, for example when D differs from the previous call.
    if (!column || !fits(*column)) column = MLMultiArray::make({1, width, 1}, MLMultiArrayDataType::float32);
    // Reads width elements starting at column t, stepping by the D stride, straight into the
    // column's float buffer.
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
    // Sized to the element count first. forEachRow then walks the array row by row, and next
    // advances by each row's length, so the rows land back to back in row-major order.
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
    // Contiguous float32 is read in place. Other float layouts and types are copied into scratch,
    // and readAll refuses an int32 array.
    if (logits.dataType() == MLMultiArrayDataType::float32 && logits.isContiguous()) {
        values = logits.data<float>();
    } else {
        readAll(logits, name, scratch);
        values = scratch.data();
    }
    const std::int64_t count = logits.count();
    std::int64_t index = 0;
    float largest = -std::numeric_limits<float>::infinity();
    std::int64_t chosen = -1;
#if defined(__x86_64__)
    // CPU support is probed once, on the first call.
    static const bool avx2 = __builtin_cpu_supports("avx2");
    // Skipped when count exceeds the int32 maximum, because lane indices are 32-bit; index then
    // stays 0 and the scalar loop covers the whole array.
    if (avx2 && count <= std::numeric_limits<std::int32_t>::max())
        index = largestInLanesAvx2(values, count, largest, chosen);
#endif
    // Scalar pass over the tail, or over everything. Strictly greater keeps the earliest index, so
    // {1, 5, 5} gives 1.
    for (; index < count; ++index) {
        if (values[index] > largest) {
            largest = values[index];
            chosen = index;
        }
    }
    // chosen is still -1 only when every element is minus infinity or NaN.
    if (chosen >= 0) return chosen;
    // Nothing above minus infinity: the first minus infinity, else (all
    // not-a-number) index 0.
    for (index = 0; index < count; ++index) {
        if (values[index] == largest) return index;
    }
    return 0;
}

}  // namespace sonvex::StreamingModelArrays
