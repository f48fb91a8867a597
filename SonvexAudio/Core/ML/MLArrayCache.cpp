/*
 * Implements a process-wide free list of aligned arrays keyed by shape and element type, guarded
 * by one mutex. getArray pops a spare or allocates a zero-filled array. returnArray pushes an
 * array back only within its key's share of maxCacheSize. prewarm fills keys ahead of use, and
 * clear empties the pool outside the lock. A reused array keeps whatever its last user wrote.
 */
#include "SonvexAudio/Core/ML/MLArrayCache.hpp"

#include <algorithm>
#include <functional>

#include "SonvexAudio/Core/ML/ANEMemoryUtils.hpp"

namespace sonvex {

using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;

std::size_t MLArrayCache::CacheKeyHash::operator()(const CacheKey& key) const noexcept {
    // The shape's length, each dimension in order, then the type's raw value.
    std::size_t hash = std::hash<std::size_t>{}(key.shape.size());
    // Each step mixes the value with shifted copies of the running hash, so the order of
    // dimensions changes the result.
    auto combine = [&hash](std::size_t value) { hash ^= value + 0x9e3779b97f4a7c15ull + (hash << 6) + (hash >> 2); };
    for (const std::int64_t dimension : key.shape) combine(std::hash<std::int64_t>{}(dimension));
    combine(std::hash<int>{}(platform::ml::rawValue(key.dataType)));
    return hash;
}

MLArrayCache& MLArrayCache::shared() {
    // Created on first use; C++ makes that initialization thread-safe.
    static MLArrayCache instance;
    return instance;
}

std::shared_ptr<MLMultiArray> MLArrayCache::getArray(const std::vector<std::int64_t>& shape,
                                                     MLMultiArrayDataType dataType) {
    std::lock_guard lock(mutex_);
    const auto found = cache_.find(CacheKey{shape, dataType});
    if (found != cache_.end() && !found->second.empty()) {
        // Spares come back last-in, first-out. A key whose vector empties stays in the map and
        // still counts in keyCount.
        auto array = std::move(found->second.back());
        found->second.pop_back();
        return array;
    }
    // A miss allocates while the lock is still held.
    return ANEMemoryUtils::createAlignedArray(shape, dataType, true);
}

void MLArrayCache::returnArray(std::shared_ptr<MLMultiArray> array) {
    if (!array) return;
    std::lock_guard lock(mutex_);
    // Each key may hold maxCacheSize divided by the current key count, rounded down. With more
    // keys than maxCacheSize the share is 0 and every returned array is dropped.
    const std::size_t share = static_cast<std::size_t>(maxCacheSize) / std::max<std::size_t>(1, cache_.size());
    CacheKey key{array->shape(), array->dataType()};
    const auto found = cache_.find(key);
    const std::size_t held = found == cache_.end() ? 0 : found->second.size();
    if (held >= share) return;  // dropped; a new key is not created for it
    cache_[std::move(key)].push_back(std::move(array));
}

void MLArrayCache::prewarm(const std::vector<std::pair<std::vector<std::int64_t>, MLMultiArrayDataType>>& shapes) {
    if (shapes.empty()) return;
    std::lock_guard lock(mutex_);
    // Up to 5 spares per shape, fewer when many shapes split maxCacheSize, and 0 when the shapes
    // outnumber it.
    const std::size_t perEntry = std::min<std::size_t>(5, static_cast<std::size_t>(maxCacheSize) / shapes.size());
    for (const auto& [shape, dataType] : shapes) {
        std::vector<std::shared_ptr<MLMultiArray>> fresh;
        try {
            for (std::size_t index = 0; index < perEntry; ++index)
                fresh.push_back(ANEMemoryUtils::createAlignedArray(shape, dataType, true));
        } catch (const std::exception&) {
            continue;  // this entry is skipped, its key left as it was
        }
        // Assignment replaces any spares the key already held; a shape listed twice keeps only the
        // later batch.
        cache_[CacheKey{shape, dataType}] = std::move(fresh);
    }
}

void MLArrayCache::clear() {
    decltype(cache_) dropped;
    {
        std::lock_guard lock(mutex_);
        // Swapping leaves the cache empty under the lock, and the old map goes out of scope
        // afterwards.
        dropped.swap(cache_);
    }
    // The arrays are freed here, outside the lock.
}

std::size_t MLArrayCache::spareCount(const std::vector<std::int64_t>& shape, MLMultiArrayDataType dataType) const {
    std::lock_guard lock(mutex_);
    const auto found = cache_.find(CacheKey{shape, dataType});
    // An unknown key reports 0, the same as an emptied one.
    return found == cache_.end() ? 0 : found->second.size();
}

std::size_t MLArrayCache::keyCount() const {
    std::lock_guard lock(mutex_);
    return cache_.size();
}

}  // namespace sonvex
