#include "SonvexAudio/BatchTranscription/ChunkProcessor.hpp"

#include "Platform/System/LargePages.hpp"

namespace sonvex {

ChunkProcessor::ChunkProcessor(std::shared_ptr<const AudioSampleSource> source)
    : sampleSource(std::move(source)), totalSamples(sampleSource ? sampleSource->sampleCount() : 0) {}

std::vector<float> ChunkProcessor::readSamples(std::int64_t offset, std::int64_t count, std::int64_t capacity) const {
    std::vector<float> buffer;
    if (count < 1) return buffer;
    buffer.reserve(static_cast<std::size_t>(std::max(count, capacity)));
    // A window's buffer is fresh from the heap while the pool is young:
    // its pages come in one call rather than a fault each.
    platform::prefault(buffer.data(), buffer.capacity() * sizeof(float));
    buffer.resize(static_cast<std::size_t>(count), 0.0f);
    if (!buffer.empty() && sampleSource) sampleSource->copySamples(buffer.data(), offset, count);
    return buffer;
}

}  // namespace sonvex
