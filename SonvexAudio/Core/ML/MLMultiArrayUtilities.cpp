/*
 * Implements filling, copying, per-row argmax and row extraction for model arrays. The writers
 * take a raw-storage fast path when hasNoPadding shows dense storage, and otherwise fall back to
 * per-element value and setValue. The logits readers go through readFloatRun with the array's own
 * strides.
 */
#include "SonvexAudio/Core/ML/MLMultiArrayUtilities.hpp"

#include <cmath>
#include <cstring>
#include <limits>

#include "SonvexAudio/Core/ML/ANEMemoryUtils.hpp"
#include "SonvexAudio/Core/ML/MLMultiArrayReading.hpp"

namespace sonvex {

using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;
using Error = ANEMemoryUtils::ANEMemoryError;

namespace {

// Storage is dense when its bytes equal elements times element size: 6 float32 elements in exactly
// 24 bytes. Any other byte count sends writes to the per-element path.
bool hasNoPadding(const MLMultiArray& array) {
    return array.storageByteCount() ==
           static_cast<std::size_t>(array.count()) * ANEMemoryUtils::getElementSize(array.dataType());
}

// Converts a double to int32 by saturating rather than overflowing: NaN becomes 0, 3e9 becomes
// 2147483647, -3e9 becomes -2147483648, and 2.7 truncates to 2.
std::int32_t int32Value(double value) {
    if (std::isnan(value)) return 0;
    if (value >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
    if (value <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(value);
}

// One logits row of `width` values as floats, by its element type.
void readRow(const MLMultiArray& logits, std::int64_t start, std::int64_t width, std::int64_t step, float* out) {
    readFloatRun(logits, start, width, step, out);
}

void requireLogitsLayout(const MLMultiArray& logits) {
    if (logits.shape().size() < 3) throw Error(Error::Kind::invalidShape);
}

}  // namespace

void prefetchToNeuralEngine(const MLMultiArray& array) {
    if (array.count() < 1) return;
    // volatile keeps the compiler from dropping the reads, which have no other use.
    volatile double sink = array.value(0);
    sink = array.value(array.count() - 1);
    (void)sink;
}

void fill(MLMultiArray& array, double value) {
    const std::int64_t count = array.count();
    if (hasNoPadding(array)) {
        const auto bytes = static_cast<std::size_t>(count) * ANEMemoryUtils::getElementSize(array.dataType());
        // Zero is all-zero bytes in every supported element type, so one memset serves them all.
        if (value == 0.0) {
            std::memset(array.dataPointer(), 0, bytes);
            return;
        }
        switch (array.dataType()) {
            case MLMultiArrayDataType::int32: {
                const std::int32_t integer = int32Value(value);
                std::fill_n(array.data<std::int32_t>(), count, integer);
                return;
            }
            case MLMultiArrayDataType::float64:
                std::fill_n(array.data<double>(), count, value);
                return;
            case MLMultiArrayDataType::float32:
                std::fill_n(array.data<float>(), count, static_cast<float>(value));
                return;
            case MLMultiArrayDataType::float16:
                break;  // declined: element by element below
        }
    }
    // Reached for padded storage and for float16, writing one element per index through setValue.
    for (std::int64_t index = 0; index < count; ++index) array.setValue(index, value);
}

void copy(MLMultiArray& destination, const MLMultiArray& source) {
    // Bytes map one to one only when type, shape and strides are equal and the storage is dense;
    // memmove tolerates overlapping arrays.
    if (source.dataType() == destination.dataType() && source.shape() == destination.shape() &&
        source.strides() == destination.strides() && hasNoPadding(destination)) {
        std::memmove(destination.dataPointer(), source.dataPointer(), destination.storageByteCount());
        return;
    }
    const std::int64_t count = destination.count();
    // Extra source elements are ignored: with 10 source and 6 destination elements, the first 6
    // are copied.
    if (source.count() < count) throw Error(Error::Kind::invalidArrayBounds);
    // Read everything first: the two arrays may share storage.
    std::vector<double> values(static_cast<std::size_t>(count));
    for (std::int64_t index = 0; index < count; ++index) values[static_cast<std::size_t>(index)] = source.value(index);
    for (std::int64_t index = 0; index < count; ++index)
        destination.setValue(index, values[static_cast<std::size_t>(index)]);
}

std::vector<int> argmaxPerRow(const MLMultiArray& logits, std::int64_t count) {
    requireLogitsLayout(logits);
    const std::int64_t rows = logits.shape()[1];
    if (count < 0 || count > rows) throw Error(Error::Kind::invalidShape);
    const std::int64_t width = logits.shape()[2];
    const std::int64_t rowStep = logits.strides()[1];
    const std::int64_t step = logits.strides()[2];
    std::vector<float> row(static_cast<std::size_t>(width));
    std::vector<int> result;
    result.reserve(static_cast<std::size_t>(count));
    for (std::int64_t index = 0; index < count; ++index) {
        // Each row starts at index * rowStep with a batch offset of zero, which is why only batch
        // 0 is ever read.
        readRow(logits, index * rowStep, width, step, row.data());
        std::int64_t best = -1;
        for (std::int64_t column = 0; column < width; ++column) {
            const float value = row[static_cast<std::size_t>(column)];
            if (std::isnan(value)) continue;
            // Strict > keeps the earliest maximum, so row [1, 3, 3] gives 1. A row that is empty
            // or all NaN leaves best at -1, which is reported as 0.
            if (best < 0 || value > row[static_cast<std::size_t>(best)]) best = column;
        }
        result.push_back(static_cast<int>(best < 0 ? 0 : best));
    }
    return result;
}

Matrix<float> floatRows(const MLMultiArray& logits, std::int64_t limit) {
    requireLogitsLayout(logits);
    const std::int64_t rows = std::min(logits.shape()[1], limit);
    // A limit of zero or less, or an array with no rows, gives an empty matrix.
    if (rows < 1) return {};
    const std::int64_t width = logits.shape()[2];
    Matrix<float> result(static_cast<std::size_t>(rows), static_cast<std::size_t>(width));
    for (std::int64_t index = 0; index < rows; ++index)
        readRow(logits, index * logits.strides()[1], width, logits.strides()[2],
                result[static_cast<std::size_t>(index)].data());
    return result;
}

}  // namespace sonvex
