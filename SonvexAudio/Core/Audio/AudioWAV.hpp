#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace sonvex {

/// Writes float samples as a complete 16-bit mono PCM WAV file image.
struct AudioWAV {
    /// A 44-byte header and the samples as little-endian Int16: each sample
    /// (divided by the peak magnitude first when `normalize` is set and the
    /// peak is above 0) is clamped to [-1, 1], a NaN counting as 1, scaled by
    /// 32767 and truncated toward zero. Throws std::invalid_argument when the
    /// rate is not finite or outside [0, 2^31), or the data does not fit the
    /// header's 32-bit sizes.
    static std::vector<std::byte> data(std::span<const float> samples, double sampleRate, bool normalize);
};

}  // namespace sonvex
