/*
 * Builds, views and copies model arrays in the aligned layout. calculateOptimalStrides pads the
 * last dimension to a tile multiple. createAlignedArray sizes 64-byte-aligned storage from those
 * strides and hands it to an owning MLMultiArray. createZeroCopyView bounds-checks a strided
 * window into another array's storage and keeps that array alive. strideAwareCopy and
 * convertToFloat16 walk matching rows through forEachRowPair, so padding between rows is never
 * read or written. All size arithmetic saturates at the int64 maximum, so oversized shapes fail
 * the range checks instead of wrapping.
 */
#include "SonvexAudio/Core/ML/ANEMemoryUtils.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "Platform/ML/Float16.hpp"

namespace sonvex {

using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;
using Error = ANEMemoryUtils::ANEMemoryError;

namespace {

// Products that would overflow count as "too large" rather than wrapping.
std::int64_t saturatingProduct(std::int64_t left, std::int64_t right) {
    std::int64_t result = 0;
    // Any overflow, including of a product of negative values, yields the positive maximum, which
    // the callers' limits then reject.
    if (__builtin_mul_overflow(left, right, &result)) return std::numeric_limits<std::int64_t>::max();
    return result;
}

// Visits every row (run of the last dimension) of a shape with the storage
// offsets of that row in two layouts.
template <class Row>
void forEachRowPair(const std::vector<std::int64_t>& shape, const std::vector<std::int64_t>& firstStrides,
                    const std::vector<std::int64_t>& secondStrides, Row&& row) {
    const std::size_t rank = shape.size();
    // A rank-0 shape has no rows; callers handle scalars themselves.
    if (rank == 0) return;
    for (const std::int64_t dimension : shape) {
        // A zero or negative dimension means there are no rows, so nothing is visited.
        if (dimension <= 0) return;
    }
    // An odometer over every axis but the last; the last axis is the row itself, handled by the
    // callback.
    std::vector<std::int64_t> index(rank - 1, 0);
    std::int64_t first = 0;
    std::int64_t second = 0;
    for (;;) {
        // Rows are visited in row-major order, starting at offsets (0, 0). Example: shape [2,3,5]
        // with strides [48,16,1] visits first-offsets 0, 16, 32, 48, 64, 80.
        row(first, second);
        std::size_t axis = rank - 1;
        for (;;) {
            // Carrying past axis 0 means every row has been visited.
            if (axis == 0) return;
            --axis;
            first += firstStrides[axis];
            second += secondStrides[axis];
            if (++index[axis] < shape[axis]) break;
            // When an axis wraps, its whole span is taken back and its index reset, and the loop
            // carries into the next outer axis.
            first -= firstStrides[axis] * shape[axis];
            second -= secondStrides[axis] * shape[axis];
            index[axis] = 0;
        }
    }
}

}  // namespace

// The exception message is the fixed description of the kind.
ANEMemoryUtils::ANEMemoryError::ANEMemoryError(Kind kind)
    : std::runtime_error(std::string(description(kind))), kind_(kind) {}

std::string_view ANEMemoryUtils::ANEMemoryError::description(Kind kind) noexcept {
    switch (kind) {
        case Kind::allocationFailed:
            return "Failed to allocate ANE-aligned memory.";
        case Kind::invalidShape:
            return "Invalid shape for ANE-aligned array.";
        case Kind::unsupportedDataType:
            return "Unsupported MLMultiArray data type for ANE memory operation.";
        case Kind::invalidArrayBounds:
            return "Array bounds exceeded for zero-copy view.";
    }
    // Reached only for a value outside the four enumerators.
    return "";
}

// Every type other than float16 and float64, Float32 included, counts as 4 bytes.
std::size_t ANEMemoryUtils::getElementSize(MLMultiArrayDataType dataType) noexcept {
    switch (dataType) {
        case MLMultiArrayDataType::float16:
            return 2;
        case MLMultiArrayDataType::float64:
            return 8;
        default:
            return 4;
    }
}

// Row-major strides in which only the next-to-last stride is padded up to a multiple of
// aneTileSize. Example: shape [2,3,20] gives last 20, padded 32, strides [96,32,1].
std::vector<std::int64_t> ANEMemoryUtils::calculateOptimalStrides(const std::vector<std::int64_t>& shape) {
    const std::size_t rank = shape.size();
    if (rank == 0) return {};
    std::vector<std::int64_t> strides(rank, 1);
    // A rank-1 shape is one contiguous run, so it has no padding.
    if (rank == 1) return strides;
    const std::int64_t last = shape[rank - 1];
    // A non-positive last dimension is kept as is rather than rounded up.
    const std::int64_t padded =
        last <= 0 ? last : saturatingProduct((last + aneTileSize - 1) / aneTileSize, aneTileSize);
    strides[rank - 2] = padded;
    // Runs from rank-3 down to 0; for rank 2 it does not run at all.
    for (std::size_t axis = rank - 2; axis-- > 0;)
        strides[axis] = saturatingProduct(strides[axis + 1], shape[axis + 1]);
    return strides;
}

std::shared_ptr<MLMultiArray> ANEMemoryUtils::createAlignedArray(const std::vector<std::int64_t>& shape,
                                                                 MLMultiArrayDataType dataType, bool zeroClear) {
    const std::vector<std::int64_t> strides = calculateOptimalStrides(shape);
    // The span is the element count of the padded layout. Example: [2,3,20] gives 96*2 = 192
    // elements, which for Float32 is 768 bytes.
    const std::int64_t span = shape.empty() ? 0 : saturatingProduct(strides[0], shape[0]);
    std::size_t bytes = aneAlignment;
    // An empty shape, or a zero or negative span, still gets one 64-byte block; a scalar uses it
    // for its single element.
    if (span > 0) {
        const std::int64_t raw = saturatingProduct(span, static_cast<std::int64_t>(getElementSize(dataType)));
        // This guards the round-up addition below, and it also catches a saturated product.
        if (raw > std::numeric_limits<std::int64_t>::max() - aneAlignment) throw Error(Error::Kind::allocationFailed);
        bytes = static_cast<std::size_t>((raw + aneAlignment - 1) / aneAlignment * aneAlignment);
    }
    // bytes is always a multiple of aneAlignment, as aligned_alloc requires.
    void* memory = std::aligned_alloc(aneAlignment, bytes);
    if (memory == nullptr) throw Error(Error::Kind::allocationFailed);
    // Without zeroClear the storage, padding included, keeps whatever the allocator left in it.
    if (zeroClear) std::memset(memory, 0, bytes);
    // The array takes the storage over (and frees it even if it refuses the
    // shape, whose error is passed on as the array reports it).
    return std::make_shared<MLMultiArray>(
        memory, shape, dataType, strides, [](void* pointer) { std::free(pointer); }, bytes);
}

std::shared_ptr<MLMultiArray> ANEMemoryUtils::createZeroCopyView(
    const std::shared_ptr<MLMultiArray>& source, std::int64_t offset, const std::vector<std::int64_t>& shape,
    const std::optional<std::vector<std::int64_t>>& strides) {
    // A null source is reported as invalidShape.
    if (!source) throw Error(Error::Kind::invalidShape);
    // Given strides must match the shape's rank; otherwise the view gets the aligned strides of
    // its own shape, not the source's.
    const std::vector<std::int64_t> layout = strides.value_or(calculateOptimalStrides(shape));
    if (layout.size() != shape.size() || offset < 0) throw Error(Error::Kind::invalidShape);

    // The last element the view can reach: offset + sum((shape[k] - 1) *
    // stride[k]) + 1. Checking only the first stride would let views with
    // other strides reach past the source.
    std::int64_t reach = 1;
    bool empty = false;
    for (std::size_t axis = 0; axis < shape.size(); ++axis) {
        // Negative sizes or strides are rejected before any reach is computed.
        if (shape[axis] < 0 || layout[axis] < 0) throw Error(Error::Kind::invalidShape);
        if (shape[axis] == 0) empty = true;
        // Axes of size 0 or 1 add no reach.
        if (shape[axis] > 1) {
            // A saturating add, so a huge stride makes the reach the maximum and the check below
            // fails. Example: shape [2,20] with strides [32,1] gives reach 1 + 32 + 19 = 52.
            reach = saturatingProduct(shape[axis] - 1, layout[axis]) > std::numeric_limits<std::int64_t>::max() - reach
                        ? std::numeric_limits<std::int64_t>::max()
                        : reach + saturatingProduct(shape[axis] - 1, layout[axis]);
        }
    }
    // A view with a zero dimension touches no element, so only the offset itself must lie within
    // the limit.
    if (empty) reach = 0;
    const auto& sourceShape = source->shape();
    std::int64_t limit = source->storageCount();
    // The limit is the smaller of the source's storage and its own layout span; for a scalar
    // source only the storage counts.
    if (!sourceShape.empty()) limit = std::min(limit, saturatingProduct(source->strides()[0], sourceShape[0]));
    // The offset is checked first, so limit - offset is never negative. Example: reach 52 at
    // offset 10 needs a limit of at least 62.
    if (offset > limit || reach > limit - offset) throw Error(Error::Kind::invalidShape);

    const std::size_t elementBytes = getElementSize(source->dataType());
    // The offset is in elements of the source's type, which the view shares.
    auto* start = static_cast<std::byte*>(source->dataPointer()) + static_cast<std::size_t>(offset) * elementBytes;
    // The view holds on to its source, so the shared memory cannot go away
    // while the view is in use.
    std::shared_ptr<MLMultiArray> keeper = source;
    // The deleter frees nothing; it drops the view's reference to the source. The view's size is
    // what remains of the source's limit past the offset.
    return std::make_shared<MLMultiArray>(
        start, shape, source->dataType(), layout, [keeper](void*) mutable { keeper.reset(); },
        static_cast<std::size_t>(limit - offset) * elementBytes);
}

void ANEMemoryUtils::strideAwareCopy(const MLMultiArray& source, MLMultiArray& destination) {
    const auto& shape = source.shape();
    // Shape is checked before element type, so a shape mismatch reports invalidShape even when the
    // types also differ.
    if (shape != destination.shape()) throw Error(Error::Kind::invalidShape);
    if (source.dataType() != destination.dataType()) throw Error(Error::Kind::unsupportedDataType);
    // A rank-0 pair returns without copying anything.
    if (shape.empty()) return;
    const auto& sourceStrides = source.strides();
    const auto& destinationStrides = destination.strides();
    // Each row is copied as one contiguous run, so both last strides must be 1.
    if (sourceStrides.back() != 1 || destinationStrides.back() != 1) throw Error(Error::Kind::invalidShape);
    const std::size_t elementBytes = getElementSize(source.dataType());
    const auto* from = static_cast<const std::byte*>(source.dataPointer());
    auto* to = static_cast<std::byte*>(destination.dataPointer());

    if (sourceStrides == destinationStrides) {
        const std::int64_t block = saturatingProduct(sourceStrides[0], shape[0]);
        // One block when both storages really hold it; otherwise by rows.
        if (block <= source.storageCount() && block <= destination.storageCount()) {
            // memmove tolerates overlap, as between a view and its own source.
            std::memmove(to, from, static_cast<std::size_t>(block) * elementBytes);
            return;
        }
    }
    // Only the last dimension's real elements are copied per row; padding on either side stays
    // untouched.
    const auto rowBytes = static_cast<std::size_t>(shape.back()) * elementBytes;
    forEachRowPair(shape, sourceStrides, destinationStrides,
                   [&](std::int64_t sourceOffset, std::int64_t destinationOffset) {
                       std::memmove(to + static_cast<std::size_t>(destinationOffset) * elementBytes,
                                    from + static_cast<std::size_t>(sourceOffset) * elementBytes, rowBytes);
                   });
}

std::shared_ptr<MLMultiArray> ANEMemoryUtils::convertToFloat16(const MLMultiArray& array) {
    if (array.dataType() != MLMultiArrayDataType::float32) throw Error(Error::Kind::unsupportedDataType);
    // No zero-fill is needed for real elements, because each one is written below.
    auto result = createAlignedArray(array.shape(), MLMultiArrayDataType::float16, false);
    if (array.shape().empty()) {
        // A scalar's single element sits at offset 0 in both arrays.
        result->data<std::uint16_t>()[0] = platform::ml::floatToHalfBits(array.data<float>()[0]);
        return result;
    }
    // Every element goes through both arrays' strides, so padding in either
    // layout never lands in a real element.
    const std::int64_t length = array.shape().back();
    // The source's last stride can be other than 1 for a view made with custom strides; the
    // result's last stride is always 1.
    const std::int64_t sourceStep = array.strides().back();
    const float* from = array.data<float>();
    std::uint16_t* to = result->data<std::uint16_t>();
    forEachRowPair(array.shape(), array.strides(), result->strides(),
                   [&](std::int64_t sourceOffset, std::int64_t destinationOffset) {
                       if (sourceStep == 1) {
                           // A contiguous source row is converted in one bulk call.
                           platform::ml::convertFloat32ToFloat16(from + sourceOffset, to + destinationOffset,
                                                                 static_cast<std::size_t>(length));
                       } else {
                           // A strided source row is read element by element into the contiguous
                           // result row.
                           for (std::int64_t index = 0; index < length; ++index)
                               to[destinationOffset + index] =
                                   platform::ml::floatToHalfBits(from[sourceOffset + index * sourceStep]);
                       }
                   });
    return result;
}

}  // namespace sonvex
