#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "Platform/ML/MLMultiArray.hpp"

namespace platform::ml {
class MLFeatureProvider;
}

namespace sonvex {

// The state tensors a cache-aware streaming encoder carries from chunk to
// chunk (a channel cache, a time cache and a cache length): their zero
// start, and the updated ones read back out of a prediction. Stateless; any
// thread may call it. The arrays returned belong to the caller.
struct EncoderCacheManager {
    // Shapes of the three caches; handed to the runtime unchecked.
    struct CacheConfig {
        std::vector<std::int64_t> channelShape;
        std::vector<std::int64_t> timeShape;
        std::vector<std::int64_t> lenShape;
    };

    struct Caches {
        std::shared_ptr<platform::ml::MLMultiArray> channel;  // float32
        std::shared_ptr<platform::ml::MLMultiArray> time;     // float32
        std::shared_ptr<platform::ml::MLMultiArray> len;      // int32
    };

    // A new contiguous array of the shape and type, every element 0. The
    // runtime's refusal (MLModelError) is passed on.
    static std::shared_ptr<platform::ml::MLMultiArray> createZeroArray(const std::vector<std::int64_t>& shape,
                                                                       platform::ml::MLMultiArrayDataType dataType);

    // Zero channel and time caches (float32) and a zero length (int32);
    // fails at the first tensor that cannot be made.
    static Caches createInitialCaches(const CacheConfig& config);

    // The prediction's own arrays under the three names; a name that is
    // missing or holds no array gives a null pointer there.
    static Caches extractCachesFromOutput(const platform::ml::MLFeatureProvider& output, std::string_view channelKey,
                                          std::string_view timeKey, std::string_view lenKey);
};

}  // namespace sonvex
