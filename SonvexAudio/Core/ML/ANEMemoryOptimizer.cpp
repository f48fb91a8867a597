/*
 * Implements a per-object pool of named, aligned model input arrays on top of ANEMemoryUtils, with
 * one mutex guarding the pool map. Every allocation here goes through createAlignedArray, which
 * always zero-fills and narrows foreign exceptions to allocationFailed. getPooledBuffer reuses an
 * entry only on an exact shape and type match and otherwise replaces it. writableCount bounds the
 * header's copy template, and createZeroCopyView renames the utilities' invalidShape error to
 * invalidArrayBounds.
 */
#include "SonvexAudio/Core/ML/ANEMemoryOptimizer.hpp"

#include "Platform/ML/MLModelError.hpp"

namespace sonvex {

using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;
using Error = ANEMemoryUtils::ANEMemoryError;

std::shared_ptr<MLMultiArray> ANEMemoryOptimizer::createAlignedArray(const std::vector<std::int64_t>& shape,
                                                                     MLMultiArrayDataType dataType) {
    try {
        return ANEMemoryUtils::createAlignedArray(shape, dataType, true);
    } catch (const Error&) {
        // An ANEMemoryError keeps its own kind.
        throw;
    } catch (const std::exception&) {
        // Any other std::exception, such as std::bad_alloc, is reported as allocationFailed.
        throw Error(Error::Kind::allocationFailed);
    }
}

std::shared_ptr<MLMultiArray> ANEMemoryOptimizer::getPooledBuffer(const std::string& key,
                                                                  const std::vector<std::int64_t>& shape,
                                                                  MLMultiArrayDataType dataType) {
    std::lock_guard lock(bufferLock_);
    const auto found = bufferPool_.find(key);
    // On a shape or type mismatch the old array is only dropped from the pool; callers still
    // holding it keep a valid array.
    if (found != bufferPool_.end() && found->second->shape() == shape && found->second->dataType() == dataType)
        return found->second;
    // The allocation runs under the lock; if it throws, the pool entry is left as it was.
    auto array = createAlignedArray(shape, dataType);
    bufferPool_[key] = array;
    return array;
}

void ANEMemoryOptimizer::initializePooledBuffer(const std::string& key, const std::vector<std::int64_t>& shape,
                                                MLMultiArrayDataType dataType) {
    std::lock_guard lock(bufferLock_);
    auto array = createAlignedArray(shape, dataType);
    bufferPool_[key] = std::move(array);
}

void ANEMemoryOptimizer::clearBufferPool() {
    std::lock_guard lock(bufferLock_);
    bufferPool_.clear();
}

std::size_t ANEMemoryOptimizer::pooledBufferCount() const {
    std::lock_guard lock(bufferLock_);
    return bufferPool_.size();
}

std::int64_t ANEMemoryOptimizer::writableCount(const MLMultiArray& destination, std::int64_t offset) {
    // Only Float32 destinations are written, because the copy template reinterprets storage as
    // float.
    if (destination.dataType() != MLMultiArrayDataType::float32) return -1;
    // Storage positions are used as element positions, so stay inside both
    // the element count and the storage block (an array whose strides
    // overlap has fewer storage slots than elements).
    const std::int64_t end = std::min(destination.count(), destination.storageCount());
    // An offset equal to the end is allowed and yields 0, so nothing is copied or padded. Example:
    // count 12, storageCount 10, offset 4 gives end 10 and room 6.
    if (offset < 0 || offset > end) return -1;
    return end - offset;
}

std::shared_ptr<MLMultiArray> ANEMemoryOptimizer::createZeroCopyView(const std::shared_ptr<MLMultiArray>& source,
                                                                     const std::vector<std::int64_t>& shape,
                                                                     std::int64_t offset) {
    try {
        return ANEMemoryUtils::createZeroCopyView(source, offset, shape);
    } catch (const Error& error) {
        // Only invalidShape is renamed; null-source and other errors keep their own kind.
        if (error.kind() == Error::Kind::invalidShape) throw Error(Error::Kind::invalidArrayBounds);
        throw;
    }
}

}  // namespace sonvex
