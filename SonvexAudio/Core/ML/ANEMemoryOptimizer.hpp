#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <ranges>
#include <string>
#include <vector>

#include "Platform/ML/MLMultiArray.hpp"
#include "SonvexAudio/Core/ML/ANEMemoryUtils.hpp"

namespace sonvex {

// A component's own pool of named, reusable model input arrays (one key per
// model input), and copies of sample runs into arrays. A pooled array is one
// shared mutable buffer: callers asking for the same key get the same object.
class ANEMemoryOptimizer {
public:
    static constexpr int aneAlignment = ANEMemoryUtils::aneAlignment;
    static constexpr int aneTileSize = ANEMemoryUtils::aneTileSize;

    // A zero-filled aligned array. Errors other than ANEMemoryError become
    // allocationFailed.
    std::shared_ptr<platform::ml::MLMultiArray> createAlignedArray(const std::vector<std::int64_t>& shape,
                                                                   platform::ml::MLMultiArrayDataType dataType);

    // The array pooled under `key` when it has this shape and element type
    // (with whatever its last user left in it); otherwise a new zero-filled
    // array that replaces it in the pool.
    std::shared_ptr<platform::ml::MLMultiArray> getPooledBuffer(const std::string& key,
                                                                const std::vector<std::int64_t>& shape,
                                                                platform::ml::MLMultiArrayDataType dataType);
    // Stores a new zero-filled array under `key`, replacing any other.
    void initializePooledBuffer(const std::string& key, const std::vector<std::int64_t>& shape,
                                platform::ml::MLMultiArrayDataType dataType);
    void clearBufferPool();
    std::size_t pooledBufferCount() const;

    // Copies float values into a Float32 array's storage from element
    // `offset` on, in storage order, as many as fit; with `pad` the storage
    // elements after them up to the array's element count are cleared.
    // Arrays of other types, and offsets outside the array, are left alone.
    template <std::ranges::input_range Values>
    requires std::same_as < std::ranges::range_value_t<Values>,
    float > void optimizedCopy(const Values& values, platform::ml::MLMultiArray& destination, std::int64_t offset,
                               bool pad) {
        const std::int64_t room = writableCount(destination, offset);
        if (room < 0) return;
        float* target = destination.data<float>() + offset;
        std::int64_t written = 0;
        if constexpr (std::ranges::contiguous_range<Values> && std::ranges::sized_range<Values>) {
            written = std::min<std::int64_t>(static_cast<std::int64_t>(std::ranges::size(values)), room);
            if (written > 0)
                std::memmove(target, std::ranges::data(values), static_cast<std::size_t>(written) * sizeof(float));
        } else {
            for (const float value : values) {
                if (written == room) break;
                target[written++] = value;
            }
        }
        if (pad && room > written)
            std::memset(target + written, 0, static_cast<std::size_t>(room - written) * sizeof(float));
    }

    // A view of `shape` (aligned strides) `offset` elements into the
    // source's storage; a view that does not fit throws invalidArrayBounds.
    std::shared_ptr<platform::ml::MLMultiArray> createZeroCopyView(
        const std::shared_ptr<platform::ml::MLMultiArray>& source, const std::vector<std::int64_t>& shape,
        std::int64_t offset);

private:
    // Storage elements from `offset` up to the element count that exist in
    // the array's storage; -1 when nothing may be written.
    static std::int64_t writableCount(const platform::ml::MLMultiArray& destination, std::int64_t offset);

    std::map<std::string, std::shared_ptr<platform::ml::MLMultiArray>> bufferPool_;
    mutable std::mutex bufferLock_;
};

}  // namespace sonvex
