#pragma once

#include <algorithm>
#include <cstdint>

namespace sonvex {

/// Random read access to a long stretch of mono float samples, so that hours
/// of audio can be walked without holding them in memory.
///
/// Copy contract, kept by every implementation in the SDK and relied on by
/// callers: copySamples writes min(count, sampleCount - max(offset, 0))
/// samples to destination[0...] from source position max(offset, 0) on, and
/// leaves the rest of the destination untouched; a count below 1 or an offset
/// at or beyond sampleCount writes nothing. Implementations that read from
/// storage may throw.
class AudioSampleSource {
public:
    virtual ~AudioSampleSource() = default;

    virtual std::int64_t sampleCount() const = 0;
    virtual void copySamples(float* destination, std::int64_t offset, std::int64_t count) const = 0;
};

/// The stretch the copy contract asks for: where to start and how many
/// samples to write (count is 0 when nothing is to be written).
struct CopyRange {
    std::int64_t offset = 0;
    std::int64_t count = 0;
};

inline CopyRange contractRange(std::int64_t sampleCount, std::int64_t offset, std::int64_t count) {
    const std::int64_t start = std::max<std::int64_t>(offset, 0);
    if (count < 1 || start >= sampleCount) {
        return {start, 0};
    }
    return {start, std::min(count, sampleCount - start)};
}

}  // namespace sonvex
