/*
 * Implements a strided multi-dimensional numeric array over four element types. Construction
 * either allocates zeroed, 64-byte-rounded pooled storage or adopts a caller's pointer, and both
 * paths go through validate, which checks the strides, the sizes and how far the layout reaches
 * into storage. Element access maps a linear or per-axis index to a storage offset through the
 * strides and converts to and from double. The bulk copies to and from packed float32 or int32
 * buffers walk the layout as runs after folding away unit and mergeable dimensions. A float32
 * array stored column by column is copied with a single transpose instead.
 */
#include "Platform/ML/MLMultiArray.hpp"

#include <array>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "Platform/BLAS/Transpose.hpp"
#include "Platform/ML/ArrayStoragePool.hpp"
#include "Platform/ML/Float16.hpp"
#include "Platform/ML/MLModelError.hpp"

namespace platform::ml {
namespace {

using platform::transposeFloat32;

// A layout with dimensions of one element and dimensions that continue the
// next one's stride folded away, in the same element order.
struct FoldedLayout {
    // Layouts of at most this many dimensions fold into fixed arrays with no heap allocation;
    // larger ones are walked unfolded.
    static constexpr std::size_t inlineRank = 8;
    std::array<std::int64_t, inlineRank> shape{};
    std::array<std::int64_t, inlineRank> strides{};
    std::size_t rank = 0;
    // Set when any dimension is zero or negative, meaning there is nothing to visit; shape and
    // strides are then left unfilled.
    bool empty = false;
};

// Nothing when the layout has more than FoldedLayout::inlineRank dimensions.
std::optional<FoldedLayout> foldLayout(std::span<const std::int64_t> shape, std::span<const std::int64_t> strides) {
    if (shape.size() > FoldedLayout::inlineRank) return std::nullopt;
    FoldedLayout folded;
    for (std::size_t axis = 0; axis < shape.size(); ++axis) {
        if (shape[axis] <= 0) {
            folded.empty = true;
            return folded;
        }
        // A size-1 dimension adds nothing to any offset, so it is dropped whatever its stride.
        if (shape[axis] == 1) continue;
        // Merging works when the previous kept dimension steps over exactly one whole pass of this
        // one. Shape [2, 3] with strides [3, 1] becomes shape [6] with stride 1. With strides [4,
        // 1] (padded rows), the check 4 == 1*3 fails and both dimensions stay.
        if (folded.rank > 0 && folded.strides[folded.rank - 1] == strides[axis] * shape[axis]) {
            folded.shape[folded.rank - 1] *= shape[axis];
            // The merged dimension takes the inner stride, because its elements are now visited at
            // that step.
            folded.strides[folded.rank - 1] = strides[axis];
            continue;
        }
        folded.shape[folded.rank] = shape[axis];
        folded.strides[folded.rank] = strides[axis];
        ++folded.rank;
    }
    return folded;
}

// forEachRow over the folded layout, so the runs are as long as the layout
// allows: a [1, H, 1] step vector or a contiguous block is one run, in the
// same element order.
template <class Row>
void forEachRun(std::span<const std::int64_t> shape, std::span<const std::int64_t> strides, Row&& row) {
    const std::optional<FoldedLayout> folded = foldLayout(shape, strides);
    if (!folded) {
        // When the rank is above inlineRank, the original layout is walked, with shorter runs but
        // the same element order.
        forEachRow(shape, strides, row);
        return;
    }
    // A zero-size dimension means there are no elements to visit.
    if (folded->empty) return;
    forEachRow(std::span<const std::int64_t>(folded->shape.data(), folded->rank),
               std::span<const std::int64_t>(folded->strides.data(), folded->rank), row);
}

// A layout that folds to two dimensions stored column by column (the first
// dimension's stride 1, the second's `columnStride`): a transposed matrix,
// such as a [1, hidden, time] tensor kept time-major.
struct TransposedLayout {
    std::int64_t rows = 0;
    std::int64_t columns = 0;
    std::int64_t columnStride = 0;
};

std::optional<TransposedLayout> transposedLayout(std::span<const std::int64_t> shape,
                                                 std::span<const std::int64_t> strides) {
    const std::optional<FoldedLayout> folded = foldLayout(shape, strides);
    // Example: shape [1, 4, 10] with strides [40, 1, 4] folds to shape [4, 10] with strides [1,
    // 4], giving rows 4, columns 10 and columnStride 4. A second stride of 0 or 1 would make the
    // columns overlap, so such layouts take the general path.
    if (!folded || folded->empty || folded->rank != 2 || folded->strides[0] != 1 || folded->strides[1] <= 1)
        return std::nullopt;
    return TransposedLayout{folded->shape[0], folded->shape[1], folded->strides[1]};
}

// Both element counts and the furthest reachable offset are held to this one bound in the
// constructor and in validate.
constexpr std::int64_t maximumElementSpan = maximumElementCount;

// Gives the same bracketed form as shapeDescription, and is used in this file's error messages.
std::string shapeText(std::span<const std::int64_t> shape) {
    std::string text = "[";
    for (std::size_t index = 0; index < shape.size(); ++index) {
        if (index > 0) text += ", ";
        text += std::to_string(shape[index]);
    }
    return text + "]";
}

// Reads one element at an offset counted in elements of its type and widens every type to double;
// float16 is read through its bit pattern. An unknown type reads as 0.
double readElement(const void* data, MLMultiArrayDataType type, std::int64_t offset) noexcept {
    switch (type) {
        case MLMultiArrayDataType::float16:
            return halfBitsToFloat(static_cast<const std::uint16_t*>(data)[offset]);
        case MLMultiArrayDataType::float32:
            return static_cast<const float*>(data)[offset];
        case MLMultiArrayDataType::float64:
            return static_cast<const double*>(data)[offset];
        case MLMultiArrayDataType::int32:
            return static_cast<const std::int32_t*>(data)[offset];
    }
    return 0;
}

// Converts to int32 by clamping rather than casting out of range. NaN gives 0, 3e9 gives the int32
// maximum, -3e9 gives the minimum, and 2.7 and -2.7 truncate to 2 and -2.
std::int32_t saturatingInt32(double value) noexcept {
    if (std::isnan(value)) return 0;
    if (value >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
    if (value <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(value);
}

// Narrows a double to the element type at the offset: float16 goes through a float, and int32 goes
// through saturatingInt32. An unknown type writes nothing.
void writeElement(void* data, MLMultiArrayDataType type, std::int64_t offset, double value) noexcept {
    switch (type) {
        case MLMultiArrayDataType::float16:
            static_cast<std::uint16_t*>(data)[offset] = floatToHalfBits(static_cast<float>(value));
            break;
        case MLMultiArrayDataType::float32:
            static_cast<float*>(data)[offset] = static_cast<float>(value);
            break;
        case MLMultiArrayDataType::float64:
            static_cast<double*>(data)[offset] = value;
            break;
        case MLMultiArrayDataType::int32:
            static_cast<std::int32_t*>(data)[offset] = saturatingInt32(value);
            break;
    }
}

}  // namespace

// Bytes per element; the fallback of 4 covers a value outside the enumerators.
std::size_t elementSize(MLMultiArrayDataType dataType) noexcept {
    switch (dataType) {
        case MLMultiArrayDataType::float16:
            return 2;
        case MLMultiArrayDataType::float64:
            return 8;
        case MLMultiArrayDataType::float32:
        case MLMultiArrayDataType::int32:
            return 4;
    }
    return 4;
}

int rawValue(MLMultiArrayDataType dataType) noexcept { return static_cast<int>(dataType); }

// The enum's underlying values are these raw values (rawValue is a plain cast), so this also tells
// whether a cast enum value is one of the four types.
std::optional<MLMultiArrayDataType> dataTypeFromRaw(int raw) noexcept {
    switch (raw) {
        case 0x10010:
            return MLMultiArrayDataType::float16;
        case 0x10020:
            return MLMultiArrayDataType::float32;
        case 0x10040:
            return MLMultiArrayDataType::float64;
        case 0x20020:
            return MLMultiArrayDataType::int32;
        default:
            return std::nullopt;
    }
}

std::string_view toString(MLMultiArrayDataType dataType) noexcept {
    switch (dataType) {
        case MLMultiArrayDataType::float16:
            return "float16";
        case MLMultiArrayDataType::float32:
            return "float32";
        case MLMultiArrayDataType::float64:
            return "float64";
        case MLMultiArrayDataType::int32:
            return "int32";
    }
    return "unknown";
}

std::optional<MLMultiArrayDataType> dataTypeFromName(std::string_view name) noexcept {
    if (name == "float16") return MLMultiArrayDataType::float16;
    if (name == "float32") return MLMultiArrayDataType::float32;
    if (name == "float64") return MLMultiArrayDataType::float64;
    if (name == "int32") return MLMultiArrayDataType::int32;
    return std::nullopt;
}

// Row-major strides with the last axis fastest: shape [2, 3, 4] gives [12, 4, 1]. A zero dimension
// counts as 1 here, so shape [2, 0, 4] gives [4, 4, 1] and no later stride collapses to zero.
std::vector<std::int64_t> contiguousStrides(std::span<const std::int64_t> shape) {
    std::vector<std::int64_t> strides(shape.size(), 1);
    std::int64_t stride = 1;
    for (std::size_t axis = shape.size(); axis-- > 0;) {
        strides[axis] = stride;
        // Saturates instead of overflowing; such a shape is refused anyway.
        if (__builtin_mul_overflow(stride, shape[axis] > 0 ? shape[axis] : 1, &stride))
            stride = std::numeric_limits<std::int64_t>::max();
    }
    return strides;
}

MLMultiArray::MLMultiArray(std::vector<std::int64_t> shape, MLMultiArrayDataType dataType)
    : shape_(std::move(shape)), dataType_(dataType) {
    // Validate before allocating so that a huge shape fails cleanly.
    std::int64_t count = 1;
    for (const std::int64_t dimension : shape_) {
        if (dimension < 0) throw MLModelError::generic("Negative dimension in array shape " + shapeText(shape_));
        // Comparing count with the cap divided by dimension, before multiplying, keeps the product
        // within the cap without overflowing.
        if (dimension != 0 && count > maximumElementSpan / dimension)
            throw MLModelError::generic("Array shape " + shapeText(shape_) + " is too large");
        count *= dimension;
    }
    strides_ = contiguousStrides(shape_);
    const std::size_t bytes = static_cast<std::size_t>(count) * elementSize(dataType_);
    // Storage is rounded up to whole 64-byte blocks and is never zero bytes. 10 float32 elements
    // (40 bytes) take 64, 20 elements (80 bytes) take 128, and an empty shape takes 64.
    const std::size_t allocation = bytes == 0 ? 64 : (bytes + 63) / 64 * 64;
    data_ = ArrayStoragePool::take(allocation);
    if (data_ == nullptr) throw MLModelError::generic("Out of memory for an array of shape " + shapeText(shape_));
    // The whole rounded block is zeroed, padding included, so a new array reads as zeros whatever
    // block the pool handed back.
    std::memset(data_, 0, allocation);
    // The block is returned with the same rounded size it was taken with.
    deallocator_ = [allocation](void* pointer) { ArrayStoragePool::give(pointer, allocation); };
    // validate gets the unrounded byte count, which equals the contiguous layout's reach, so
    // storageByteCount_ reports what the layout needs rather than the padding.
    validate(bytes);
}

MLMultiArray::MLMultiArray(void* dataPointer, std::vector<std::int64_t> shape, MLMultiArrayDataType dataType,
                           std::vector<std::int64_t> strides, Deallocator deallocator,
                           std::optional<std::size_t> storageByteCount)
    : shape_(std::move(shape)),
      strides_(std::move(strides)),
      dataType_(dataType),
      data_(dataPointer),
      deallocator_(std::move(deallocator)) {
    try {
        // On success the array owns dataPointer and passes it to the deallocator on destruction;
        // with no deallocator it only borrows the pointer.
        validate(storageByteCount);
    } catch (...) {
        // The caller handed the storage over; it is released even when the
        // array cannot be made, as the platform does.
        if (deallocator_ && data_ != nullptr) deallocator_(data_);
        throw;
    }
}

std::shared_ptr<MLMultiArray> MLMultiArray::make(std::vector<std::int64_t> shape, MLMultiArrayDataType dataType) {
    return std::make_shared<MLMultiArray>(std::move(shape), dataType);
}

MLMultiArray::~MLMultiArray() {
    // A borrowed pointer, one with no deallocator, is left alone.
    if (deallocator_ && data_ != nullptr) deallocator_(data_);
}

void MLMultiArray::validate(std::optional<std::size_t> storageByteCount) {
    // Refuses an enum value cast from an unlisted integer, which the element switches do not
    // cover.
    if (dataTypeFromRaw(static_cast<int>(dataType_)) == std::nullopt)
        throw MLModelError::generic("Unknown array data type");
    if (strides_.size() != shape_.size())
        throw MLModelError::generic("Array strides " + shapeText(strides_) + " do not match shape " +
                                    shapeText(shape_));
    std::int64_t count = 1;
    std::int64_t reach = 0;
    // Tracks two bounds together: count, the number of elements, and reach, the largest offset any
    // element uses, which is the sum of (dimension - 1) * stride over the axes.
    for (std::size_t axis = 0; axis < shape_.size(); ++axis) {
        const std::int64_t dimension = shape_[axis];
        const std::int64_t stride = strides_[axis];
        if (dimension < 0) throw MLModelError::generic("Negative dimension in array shape " + shapeText(shape_));
        if (stride < 0) throw MLModelError::generic("Negative stride in array strides " + shapeText(strides_));
        if (dimension != 0 && count > maximumElementSpan / dimension)
            throw MLModelError::generic("Array shape " + shapeText(shape_) + " is too large");
        count *= dimension;
        // Axes of size 0 or 1 add nothing to the reach, whatever their stride.
        if (dimension > 1) {
            // Dividing the cap by dimension - 1 before multiplying keeps each term's product
            // within the cap, and the running reach is checked after each addition.
            if (stride > maximumElementSpan / (dimension - 1))
                throw MLModelError::generic("Array strides " + shapeText(strides_) + " are too large");
            reach += (dimension - 1) * stride;
            if (reach > maximumElementSpan) throw MLModelError::generic("Array strides are too large");
        }
    }
    count_ = count;
    // The storage must hold offsets 0 through reach. Shape [2, 3] with strides [4, 1] reaches 1*4
    // + 2*1 = 6, so it needs 7 slots, or 28 bytes for float32; an empty array needs none.
    const std::int64_t reachSlots = count == 0 ? 0 : reach + 1;
    const std::size_t reachBytes = static_cast<std::size_t>(reachSlots) * elementSize(dataType_);
    // A size given by the caller must cover the reach and is kept as given, so storageCount may
    // exceed the slots the layout uses. Without a given size, the reach is taken as exact.
    if (storageByteCount) {
        if (*storageByteCount < reachBytes)
            throw MLModelError::generic("Array storage of " + std::to_string(*storageByteCount) +
                                        " bytes is smaller than its layout needs (" + std::to_string(reachBytes) + ")");
        storageByteCount_ = *storageByteCount;
    } else {
        storageByteCount_ = reachBytes;
    }
    // Null data is accepted only when the layout touches no bytes, which happens only for an empty
    // array.
    if (data_ == nullptr && reachBytes > 0) throw MLModelError::generic("Array storage pointer is null");
}

std::int64_t MLMultiArray::storageCount() const noexcept {
    // Counts whole elements in the stored byte count, rounding down.
    return static_cast<std::int64_t>(storageByteCount_ / elementSize(dataType_));
}

bool MLMultiArray::isContiguous() const noexcept {
    // An empty array has no element that could be out of place.
    if (count_ == 0) return true;
    std::int64_t expected = 1;
    for (std::size_t axis = shape_.size(); axis-- > 0;) {
        // Size-1 axes are skipped because their stride never matters, so shape [1, 3] with strides
        // [99, 1] counts as contiguous.
        if (shape_[axis] != 1 && strides_[axis] != expected) return false;
        expected *= shape_[axis];
    }
    return true;
}

std::int64_t MLMultiArray::storageOffset(std::int64_t linearIndex) const {
    if (linearIndex < 0 || linearIndex >= count_)
        throw MLModelError::generic("Array index " + std::to_string(linearIndex) + " is out of range for " +
                                    std::to_string(count_) + " elements");
    std::int64_t offset = 0;
    // The index is peeled from the last axis. In shape [2, 3] with strides [4, 1], index 5 gives 5
    // % 3 = 2 times stride 1, then 5 / 3 = 1 and 1 % 2 = 1 times stride 4, for offset 6.
    for (std::size_t axis = shape_.size(); axis-- > 0;) {
        const std::int64_t dimension = shape_[axis];
        // No dimension is zero here: a zero anywhere makes count_ 0, and the range check above has
        // then already thrown.
        offset += (linearIndex % dimension) * strides_[axis];
        linearIndex /= dimension;
    }
    return offset;
}

std::int64_t MLMultiArray::storageOffset(std::span<const std::int64_t> indices) const {
    if (indices.size() != shape_.size())
        throw MLModelError::generic("Array index has " + std::to_string(indices.size()) + " entries for a rank-" +
                                    std::to_string(shape_.size()) + " array");
    std::int64_t offset = 0;
    for (std::size_t axis = 0; axis < indices.size(); ++axis) {
        // Each index is checked against its own axis, so an index past the end of one axis cannot
        // spill into the next.
        if (indices[axis] < 0 || indices[axis] >= shape_[axis])
            throw MLModelError::generic("Array index " + shapeText(indices) + " is out of range for shape " +
                                        shapeText(shape_));
        offset += indices[axis] * strides_[axis];
    }
    return offset;
}

double MLMultiArray::value(std::int64_t linearIndex) const {
    // value and setValue both go through the checked offset, so a bad index throws before any
    // storage is touched.
    return readElement(data_, dataType_, storageOffset(linearIndex));
}

void MLMultiArray::setValue(std::int64_t linearIndex, double value) {
    writeElement(data_, dataType_, storageOffset(linearIndex), value);
}

double MLMultiArray::value(std::span<const std::int64_t> indices) const {
    return readElement(data_, dataType_, storageOffset(indices));
}

void MLMultiArray::setValue(std::span<const std::int64_t> indices, double value) {
    writeElement(data_, dataType_, storageOffset(indices), value);
}

void MLMultiArray::copyToFloat32(float* destination) const {
    if (dataType_ == MLMultiArrayDataType::float32) {
        // Fast path for float32 stored column by column: one transpose writes the packed result,
        // in place of many strided runs.
        if (const auto transposed = transposedLayout(shape_, strides_)) {
            transposeFloat32(data<float>(), static_cast<std::size_t>(transposed->columnStride), destination,
                             static_cast<std::size_t>(transposed->columns),
                             static_cast<std::size_t>(transposed->columns), static_cast<std::size_t>(transposed->rows));
            return;
        }
    }
    // General path: each run gives a start offset, a length and a stride. The destination advances
    // by length after each run, so it fills densely in the order the runs arrive.
    forEachRun(shape_, strides_, [&](std::int64_t offset, std::int64_t length, std::int64_t stride) {
        switch (dataType_) {
            case MLMultiArrayDataType::float32: {
                const float* source = data<float>() + offset;
                if (stride == 1) {
                    std::memcpy(destination, source, static_cast<std::size_t>(length) * sizeof(float));
                } else {
                    for (std::int64_t index = 0; index < length; ++index) destination[index] = source[index * stride];
                }
                break;
            }
            case MLMultiArrayDataType::float16: {
                const std::uint16_t* source = data<std::uint16_t>() + offset;
                if (stride == 1) {
                    convertFloat16ToFloat32(source, destination, static_cast<std::size_t>(length));
                } else {
                    for (std::int64_t index = 0; index < length; ++index)
                        destination[index] = halfBitsToFloat(source[index * stride]);
                }
                break;
            }
            case MLMultiArrayDataType::float64: {
                const double* source = data<double>() + offset;
                for (std::int64_t index = 0; index < length; ++index)
                    destination[index] = static_cast<float>(source[index * stride]);
                break;
            }
            case MLMultiArrayDataType::int32: {
                const std::int32_t* source = data<std::int32_t>() + offset;
                for (std::int64_t index = 0; index < length; ++index)
                    destination[index] = static_cast<float>(source[index * stride]);
                break;
            }
        }
        destination += length;
    });
}

void MLMultiArray::copyFromFloat32(const float* source) {
    if (dataType_ == MLMultiArrayDataType::float32) {
        // The same fast path in the other direction: the packed input is transposed into
        // column-by-column storage.
        if (const auto transposed = transposedLayout(shape_, strides_)) {
            transposeFloat32(source, static_cast<std::size_t>(transposed->columns), data<float>(),
                             static_cast<std::size_t>(transposed->columnStride),
                             static_cast<std::size_t>(transposed->rows), static_cast<std::size_t>(transposed->columns));
            return;
        }
    }
    forEachRun(shape_, strides_, [&](std::int64_t offset, std::int64_t length, std::int64_t stride) {
        switch (dataType_) {
            case MLMultiArrayDataType::float32: {
                float* destination = data<float>() + offset;
                if (stride == 1) {
                    // memmove, unlike memcpy, tolerates a source that overlaps this array's
                    // storage.
                    std::memmove(destination, source, static_cast<std::size_t>(length) * sizeof(float));
                } else {
                    for (std::int64_t index = 0; index < length; ++index) destination[index * stride] = source[index];
                }
                break;
            }
            case MLMultiArrayDataType::float16: {
                std::uint16_t* destination = data<std::uint16_t>() + offset;
                if (stride == 1) {
                    convertFloat32ToFloat16(source, destination, static_cast<std::size_t>(length));
                } else {
                    for (std::int64_t index = 0; index < length; ++index)
                        destination[index * stride] = floatToHalfBits(source[index]);
                }
                break;
            }
            case MLMultiArrayDataType::float64: {
                double* destination = data<double>() + offset;
                for (std::int64_t index = 0; index < length; ++index) destination[index * stride] = source[index];
                break;
            }
            case MLMultiArrayDataType::int32: {
                std::int32_t* destination = data<std::int32_t>() + offset;
                for (std::int64_t index = 0; index < length; ++index)
                    destination[index * stride] = saturatingInt32(source[index]);
                break;
            }
        }
        source += length;
    });
}

void MLMultiArray::copyToInt32(std::int32_t* destination) const {
    forEachRun(shape_, strides_, [&](std::int64_t offset, std::int64_t length, std::int64_t stride) {
        // An int32 array copies values as they are. Any other type is read as double and clamped,
        // so 2.9 becomes 2 and NaN becomes 0.
        if (dataType_ == MLMultiArrayDataType::int32) {
            const std::int32_t* source = data<std::int32_t>() + offset;
            if (stride == 1) {
                std::memcpy(destination, source, static_cast<std::size_t>(length) * sizeof(std::int32_t));
            } else {
                for (std::int64_t index = 0; index < length; ++index) destination[index] = source[index * stride];
            }
        } else {
            for (std::int64_t index = 0; index < length; ++index)
                destination[index] = saturatingInt32(readElement(data_, dataType_, offset + index * stride));
        }
        destination += length;
    });
}

void MLMultiArray::copyFromInt32(const std::int32_t* source) {
    forEachRun(shape_, strides_, [&](std::int64_t offset, std::int64_t length, std::int64_t stride) {
        if (dataType_ == MLMultiArrayDataType::int32) {
            std::int32_t* destination = data<std::int32_t>() + offset;
            if (stride == 1) {
                std::memmove(destination, source, static_cast<std::size_t>(length) * sizeof(std::int32_t));
            } else {
                for (std::int64_t index = 0; index < length; ++index) destination[index * stride] = source[index];
            }
        } else {
            // Other types take each value through writeElement, so a large int32 may lose
            // precision when stored as float16 or float32.
            for (std::int64_t index = 0; index < length; ++index)
                writeElement(data_, dataType_, offset + index * stride, source[index]);
        }
        source += length;
    });
}

}  // namespace platform::ml
