/*
 * Both sample sources, the owning one and the in-place one, copy through one routine, so they
 * handle ranges identically and differ only in who owns the samples.
 */
#include "SonvexAudio/Core/Audio/ArrayAudioSampleSource.hpp"

#include <algorithm>

namespace sonvex {

namespace {

void copyByContract(std::span<const float> samples, float* destination, std::int64_t offset, std::int64_t count) {
    // Copies the range contractRange yields for this length, offset and count. An empty range
    // leaves destination untouched.
    const auto range = contractRange(static_cast<std::int64_t>(samples.size()), offset, count);
    if (range.count == 0) {
        return;
    }
    const auto first = samples.begin() + range.offset;
    std::copy(first, first + range.count, destination);
}

}  // namespace

void ArrayAudioSampleSource::copySamples(float* destination, std::int64_t offset, std::int64_t count) const {
    copyByContract(samples_, destination, offset, count);
}

void SpanAudioSampleSource::copySamples(float* destination, std::int64_t offset, std::int64_t count) const {
    copyByContract(samples_, destination, offset, count);
}

}  // namespace sonvex
