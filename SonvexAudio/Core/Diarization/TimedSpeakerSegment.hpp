#pragma once

#include <string>
#include <vector>

namespace sonvex {

// One speaker turn. Each segment gets its own random identity when made, so
// two segments built from the same values still differ in `id`.
struct TimedSpeakerSegment {
    TimedSpeakerSegment(std::string speakerId, std::vector<float> embedding, float startTimeSeconds,
                        float endTimeSeconds, float qualityScore);

    // Upper-case UUID text.
    std::string id;
    std::string speakerId;
    // The segment's speaker embedding (256 values from the SDK's models).
    std::vector<float> embedding;
    float startTimeSeconds;
    float endTimeSeconds;
    float qualityScore;

    // Not clamped: a segment that ends before it starts has a negative length.
    float durationSeconds() const { return endTimeSeconds - startTimeSeconds; }

    bool operator==(const TimedSpeakerSegment&) const = default;
};

}  // namespace sonvex
