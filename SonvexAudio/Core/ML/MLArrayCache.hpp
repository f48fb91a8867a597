#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Platform/ML/MLMultiArray.hpp"

namespace sonvex {

// A pool of spare model input arrays by shape and element type, shared by
// the whole process (shared()). Arrays come back as they were returned, not
// cleared. A key's list takes a returned array while it holds fewer than
// maxCacheSize / (number of keys) arrays; lists are never trimmed. Its
// operations run one at a time.
class MLArrayCache {
public:
    struct CacheKey {
        std::vector<std::int64_t> shape;
        platform::ml::MLMultiArrayDataType dataType = platform::ml::MLMultiArrayDataType::float32;
        bool operator==(const CacheKey&) const = default;
    };
    struct CacheKeyHash {
        std::size_t operator()(const CacheKey& key) const noexcept;
    };

    static constexpr int maxCacheSize = 100;

    static MLArrayCache& shared();

    // The last array returned under this shape and type, or a new
    // zero-filled aligned one when there is none.
    std::shared_ptr<platform::ml::MLMultiArray> getArray(const std::vector<std::int64_t>& shape,
                                                         platform::ml::MLMultiArrayDataType dataType);
    void returnArray(std::shared_ptr<platform::ml::MLMultiArray> array);
    // For each entry, replaces the key's list with min(5, 100 / entries)
    // fresh zero-filled arrays; an entry whose arrays cannot be made is skipped.
    void prewarm(const std::vector<std::pair<std::vector<std::int64_t>, platform::ml::MLMultiArrayDataType>>& shapes);
    // Drops every pooled array of every shape; arrays handed out stay valid
    // and may be returned later.
    void clear();

    // Spare arrays under one key, and the number of keys (for inspection).
    std::size_t spareCount(const std::vector<std::int64_t>& shape, platform::ml::MLMultiArrayDataType dataType) const;
    std::size_t keyCount() const;

private:
    std::unordered_map<CacheKey, std::vector<std::shared_ptr<platform::ml::MLMultiArray>>, CacheKeyHash> cache_;
    mutable std::mutex mutex_;
};

}  // namespace sonvex
