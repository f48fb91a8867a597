#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "Platform/ML/MLMultiArray.hpp"

namespace sonvex {

// Model input arrays with a fixed layout: storage aligned to 64 bytes, its
// size a multiple of 64, and the last dimension padded to a multiple of 16
// elements in the strides. Every array the SDK builds for a model input
// uses this layout, so inputs are built once and refilled in place.
class ANEMemoryUtils {
public:
    class ANEMemoryError : public std::runtime_error {
    public:
        enum class Kind { allocationFailed, invalidShape, unsupportedDataType, invalidArrayBounds };

        explicit ANEMemoryError(Kind kind);
        Kind kind() const noexcept { return kind_; }
        static std::string_view description(Kind kind) noexcept;

    private:
        Kind kind_;
    };

    static constexpr int aneAlignment = 64;
    static constexpr int aneTileSize = 16;

    // A new array of the aligned layout; with `zeroClear` every byte of its
    // storage, padding included, is zero. The array owns its storage.
    static std::shared_ptr<platform::ml::MLMultiArray> createAlignedArray(const std::vector<std::int64_t>& shape,
                                                                          platform::ml::MLMultiArrayDataType dataType,
                                                                          bool zeroClear);

    // A view of `shape` over the source's storage, `offset` elements in, with
    // the given strides or the aligned strides of `shape`. The view shares
    // the source's memory (and keeps the source alive). Throws invalidShape
    // when the view would reach past the source's storage.
    static std::shared_ptr<platform::ml::MLMultiArray> createZeroCopyView(
        const std::shared_ptr<platform::ml::MLMultiArray>& source, std::int64_t offset,
        const std::vector<std::int64_t>& shape, const std::optional<std::vector<std::int64_t>>& strides = std::nullopt);

    // Copies between arrays of equal shape and element type whose strides may
    // differ; both last strides must be 1. Throws invalidShape or
    // unsupportedDataType for arrays outside that contract.
    static void strideAwareCopy(const platform::ml::MLMultiArray& source, platform::ml::MLMultiArray& destination);

    // A new aligned Float16 array holding every element of a Float32 array
    // (read through its strides). Other element types throw unsupportedDataType.
    static std::shared_ptr<platform::ml::MLMultiArray> convertToFloat16(const platform::ml::MLMultiArray& array);

    static std::vector<std::int64_t> calculateOptimalStrides(const std::vector<std::int64_t>& shape);
    static std::size_t getElementSize(platform::ml::MLMultiArrayDataType dataType) noexcept;
};

}  // namespace sonvex
