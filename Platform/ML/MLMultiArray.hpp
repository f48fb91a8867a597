#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace platform::ml {

// Element types of a multi-dimensional array; the raw values are the
// platform's constants (kind in the high bits, width in bits in the low bits).
enum class MLMultiArrayDataType : int {
    float16 = 0x10010,
    float32 = 0x10020,
    float64 = 0x10040,
    int32 = 0x20020,
};

// Element counts and byte sizes above this are refused outright: no real
// tensor comes near it, and it keeps every product below overflow.
inline constexpr std::int64_t maximumElementCount = std::int64_t{1} << 56;

std::size_t elementSize(MLMultiArrayDataType dataType) noexcept;
int rawValue(MLMultiArrayDataType dataType) noexcept;
std::optional<MLMultiArrayDataType> dataTypeFromRaw(int rawValue) noexcept;
// "float16", "float32", "float64", "int32": the names used in bundles.
std::string_view toString(MLMultiArrayDataType dataType) noexcept;
std::optional<MLMultiArrayDataType> dataTypeFromName(std::string_view name) noexcept;

// A multi-dimensional array of one element type over a block of storage.
// Shape and strides count elements; an element's storage position is the sum
// of index[k] x strides[k], so padded and transposed layouts are read and
// written through their strides. Arrays are reference objects: models return
// and fill the very objects they are given, so they are held by shared_ptr
// and are neither copied nor moved.
class MLMultiArray {
public:
    using Deallocator = std::function<void(void*)>;

    // Owns fresh, zero-filled, contiguous (row-major) storage. A dimension of
    // 0 gives an empty array; an empty shape is a scalar of one element.
    // Throws MLModelError for negative dimensions or a size that overflows.
    MLMultiArray(std::vector<std::int64_t> shape, MLMultiArrayDataType dataType);

    // Wraps storage that the caller provides, laid out by `strides` (one per
    // dimension, none negative). The deallocator, when given, is called with
    // the data pointer when the array is destroyed. `storageByteCount` is the
    // size of the block when the caller knows it (at least what the layout
    // reaches); otherwise the layout's reach is taken.
    MLMultiArray(void* dataPointer, std::vector<std::int64_t> shape, MLMultiArrayDataType dataType,
                 std::vector<std::int64_t> strides, Deallocator deallocator,
                 std::optional<std::size_t> storageByteCount = std::nullopt);

    static std::shared_ptr<MLMultiArray> make(std::vector<std::int64_t> shape, MLMultiArrayDataType dataType);

    ~MLMultiArray();
    MLMultiArray(const MLMultiArray&) = delete;
    MLMultiArray& operator=(const MLMultiArray&) = delete;

    const std::vector<std::int64_t>& shape() const noexcept { return shape_; }
    const std::vector<std::int64_t>& strides() const noexcept { return strides_; }
    MLMultiArrayDataType dataType() const noexcept { return dataType_; }
    // Number of elements: the product of the shape.
    std::int64_t count() const noexcept { return count_; }

    void* dataPointer() noexcept { return data_; }
    const void* dataPointer() const noexcept { return data_; }
    template <class T>
    T* data() noexcept {
        return static_cast<T*>(data_);
    }
    template <class T>
    const T* data() const noexcept {
        return static_cast<const T*>(data_);
    }

    // Size of the storage block in bytes and in element slots, padding included.
    std::size_t storageByteCount() const noexcept { return storageByteCount_; }
    std::int64_t storageCount() const noexcept;
    // True when the strides are exactly the row-major strides of the shape.
    bool isContiguous() const noexcept;

    // Storage position of the element at a row-major linear index, or of an
    // index tuple. Throw MLModelError when out of range.
    std::int64_t storageOffset(std::int64_t linearIndex) const;
    std::int64_t storageOffset(std::span<const std::int64_t> indices) const;

    // Element access by row-major linear index or by index tuple, through the
    // strides. Values are read as double; writes convert to the element type
    // (Int32 truncates toward zero and saturates, NaN becomes 0).
    double value(std::int64_t linearIndex) const;
    void setValue(std::int64_t linearIndex, double value);
    double value(std::span<const std::int64_t> indices) const;
    void setValue(std::span<const std::int64_t> indices, double value);
    double operator[](std::int64_t linearIndex) const { return value(linearIndex); }

    // Every element in row-major order, converted; `destination` and
    // `source` hold count() values.
    void copyToFloat32(float* destination) const;
    void copyFromFloat32(const float* source);
    void copyToInt32(std::int32_t* destination) const;
    void copyFromInt32(const std::int32_t* source);

private:
    void validate(std::optional<std::size_t> storageByteCount);

    std::vector<std::int64_t> shape_;
    std::vector<std::int64_t> strides_;
    MLMultiArrayDataType dataType_;
    std::int64_t count_ = 0;
    void* data_ = nullptr;
    std::size_t storageByteCount_ = 0;
    Deallocator deallocator_;
};

// Row-major strides of a shape.
std::vector<std::int64_t> contiguousStrides(std::span<const std::int64_t> shape);

// Calls `row(storageOffset, length, stride)` for every run of the last
// dimension of a strided layout, in row-major order (one run for rank 0 or 1).
// Nothing is called when the shape holds no element.
template <class Row>
void forEachRow(std::span<const std::int64_t> shape, std::span<const std::int64_t> strides, Row&& row) {
    const std::size_t rank = shape.size();
    if (rank == 0) {
        row(std::int64_t{0}, std::int64_t{1}, std::int64_t{1});
        return;
    }
    for (const std::int64_t dimension : shape) {
        if (dimension <= 0) return;
    }
    const std::int64_t length = shape[rank - 1];
    const std::int64_t stride = strides[rank - 1];
    if (rank == 1) {
        row(std::int64_t{0}, length, stride);
        return;
    }
    std::vector<std::int64_t> index(rank - 1, 0);
    std::int64_t offset = 0;
    for (;;) {
        row(offset, length, stride);
        std::size_t axis = rank - 1;
        for (;;) {
            if (axis == 0) return;
            --axis;
            offset += strides[axis];
            if (++index[axis] < shape[axis]) break;
            offset -= strides[axis] * shape[axis];
            index[axis] = 0;
        }
    }
}

}  // namespace platform::ml
