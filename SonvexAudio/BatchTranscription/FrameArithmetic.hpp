#pragma once

#include <cstdint>
#include <limits>

namespace sonvex {

// Encoder frames come from callers of the streaming operations; sums and
// distances of frames saturate instead of overflowing, so a wild frame only
// ever makes a comparison fail.
namespace FrameArithmetic {

inline std::int64_t add(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

inline std::int64_t subtract(std::int64_t a, std::int64_t b) {
    std::int64_t difference = 0;
    if (!__builtin_sub_overflow(a, b, &difference)) return difference;
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

// |a - b|, at most the largest int64.
inline std::int64_t distance(std::int64_t a, std::int64_t b) {
    const std::int64_t difference = subtract(a, b);
    if (difference >= 0) return difference;
    return difference == std::numeric_limits<std::int64_t>::min() ? std::numeric_limits<std::int64_t>::max()
                                                                  : -difference;
}

}  // namespace FrameArithmetic
}  // namespace sonvex
