#include "SonvexAudio/Core/Audio/ArrayAudioSampleSource.hpp"

#include <algorithm>

namespace sonvex {

void ArrayAudioSampleSource::copySamples(float* destination, std::int64_t offset, std::int64_t count) const {
    const auto range = contractRange(sampleCount(), offset, count);
    if (range.count == 0) {
        return;
    }
    const auto first = samples_.begin() + range.offset;
    std::copy(first, first + range.count, destination);
}

}  // namespace sonvex
