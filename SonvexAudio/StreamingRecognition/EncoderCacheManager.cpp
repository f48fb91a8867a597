/*
 * Creates the zero-filled starting caches for a cache-aware streaming encoder and picks the
 * updated caches back out of a prediction's outputs. The functions keep no state of their own; a
 * caller makes the initial caches once and replaces them with the extracted ones after each chunk.
 */
#include "SonvexAudio/StreamingRecognition/EncoderCacheManager.hpp"

#include "Platform/ML/MLFeatureProvider.hpp"
#include "SonvexAudio/Core/ML/MLMultiArrayUtilities.hpp"

namespace sonvex {

using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;

std::shared_ptr<MLMultiArray> EncoderCacheManager::createZeroArray(const std::vector<std::int64_t>& shape,
                                                                   MLMultiArrayDataType dataType) {
    auto array = MLMultiArray::make(shape, dataType);
    // Filled explicitly so the result is all zeros whatever make leaves in the buffer.
    fill(*array, 0.0);
    return array;
}

EncoderCacheManager::Caches EncoderCacheManager::createInitialCaches(const CacheConfig& config) {
    Caches caches;
    caches.channel = createZeroArray(config.channelShape, MLMultiArrayDataType::float32);
    caches.time = createZeroArray(config.timeShape, MLMultiArrayDataType::float32);
    // The length cache is int32, while the channel and time caches are float32.
    caches.len = createZeroArray(config.lenShape, MLMultiArrayDataType::int32);
    return caches;
}

EncoderCacheManager::Caches EncoderCacheManager::extractCachesFromOutput(const platform::ml::MLFeatureProvider& output,
                                                                         std::string_view channelKey,
                                                                         std::string_view timeKey,
                                                                         std::string_view lenKey) {
    // A name that is absent, or a value that holds no array, yields null, so each field of the
    // result must be checked separately.
    const auto arrayOf = [&](std::string_view name) -> std::shared_ptr<MLMultiArray> {
        const auto value = output.featureValue(name);
        return value ? value->multiArrayValue() : nullptr;
    };
    // The braced order follows the fields of Caches: channel, time, len.
    return {arrayOf(channelKey), arrayOf(timeKey), arrayOf(lenKey)};
}

}  // namespace sonvex
