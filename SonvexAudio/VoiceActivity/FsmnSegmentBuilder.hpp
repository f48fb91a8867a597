#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "SonvexAudio/VoiceActivity/FsmnVadSegment.hpp"

namespace sonvex {

// Finds speech segments in the FSMN detector's 10 ms frame scores (low
// means speech) with a vote over the last 20 frames and fixed frame
// counts. A pure computation.
struct FsmnSegmentBuilder {
    // A frame is a speech frame when its score is at most this.
    static constexpr float speechScoreBound = 0.2f;
    static constexpr int voteWindow = 20;
    static constexpr int onsetVotes = 15;
    // Votes to stay in speech after a speech frame; after a silence frame
    // onsetVotes suffice.
    static constexpr int stayVotes = 16;
    static constexpr std::int64_t startLookBack = 35;
    // The segment closes on this many consecutive silence frames and ends
    // endLookBack frames before the last of them.
    static constexpr int endSilenceFrames = 80;
    static constexpr std::int64_t endLookBack = 70;
    static constexpr std::int64_t maxSegmentFrames = 6000;
    static constexpr std::int64_t frameMs = 10;

    static std::vector<FsmnVadSegment> segments(std::span<const float> scores);
};

}  // namespace sonvex
