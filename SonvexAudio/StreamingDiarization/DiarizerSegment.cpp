/*
 * Holds one speaker slot's speech over a frame range, with times derived as frames × frame
 * duration. It also provides the merge, extend and ordering helpers used when segments are built
 * up and combined. Each construction draws a new UUID, so two segments built separately never
 * share an id even when they compare equal.
 */
#include "SonvexAudio/StreamingDiarization/DiarizerSegment.hpp"

#include "Platform/System/Uuid.hpp"
#include "SonvexAudio/StreamingDiarization/DiarizerTimelineConfig.hpp"

#include <algorithm>
#include <tuple>

namespace sonvex {

DiarizerSegment::DiarizerSegment(std::int64_t speakerIndex_, std::int64_t startFrame_, std::int64_t endFrame_,
                                 bool finalized, float frameDurationSeconds, float activity_)
    : speakerIndex(speakerIndex_),
      startFrame(startFrame_),
      endFrame(endFrame_),
      isFinalized(finalized),
      activity(activity_),
      id_(platform::makeUuidString()),
      frameDurationSeconds_(frameDurationSeconds) {}

DiarizerSegment DiarizerSegment::fromTimes(std::int64_t speakerIndex, float startTime, float endTime, bool finalized,
                                           float frameDurationSeconds, float activity) {
    // The third argument names the time reported if conversion fails.
    const auto start = roundedFrameCount(startTime, frameDurationSeconds, "startTime");
    const auto end = roundedFrameCount(endTime, frameDurationSeconds, "endTime");
    return DiarizerSegment(speakerIndex, start, end, finalized, frameDurationSeconds, activity);
}

std::string DiarizerSegment::speakerLabel() const { return "Speaker " + std::to_string(speakerIndex); }

bool DiarizerSegment::overlaps(const DiarizerSegment& other) const {
    // The comparisons are inclusive, so [0, 5) and [5, 8) count as overlapping.
    return endFrame >= other.startFrame && other.endFrame >= startFrame;
}

void DiarizerSegment::absorb(const DiarizerSegment& other) {
    const auto a = static_cast<float>(length());
    const auto b = static_cast<float>(other.length());
    const float total = a + b;
    // Example: activity 0.8 over 2 frames absorbing 0.2 over 6 frames gives (1.6 + 1.2) / 8 =
    // 0.35.
    activity = total > 0 ? (activity * a + other.activity * b) / total : 0;
    // Takes the union of the ranges even when they are disjoint, so any gap between them becomes
    // covered.
    startFrame = std::min(startFrame, other.startFrame);
    endFrame = std::max(endFrame, other.endFrame);
}

// Only ever grows the range; an earlier frame leaves it unchanged.
void DiarizerSegment::extendEnd(std::int64_t frame) { endFrame = std::max(endFrame, frame); }
void DiarizerSegment::extendStart(std::int64_t frame) { startFrame = std::min(startFrame, frame); }

// Lexicographic comparison through std::tie over the same three fields that equality uses.
bool DiarizerSegment::operator<(const DiarizerSegment& other) const {
    return std::tie(startFrame, endFrame, speakerIndex) <
           std::tie(other.startFrame, other.endFrame, other.speakerIndex);
}

// Uses the same fields as operator<, so two segments are equal exactly when neither sorts before
// the other.
bool DiarizerSegment::operator==(const DiarizerSegment& other) const {
    return startFrame == other.startFrame && endFrame == other.endFrame && speakerIndex == other.speakerIndex;
}

}  // namespace sonvex
