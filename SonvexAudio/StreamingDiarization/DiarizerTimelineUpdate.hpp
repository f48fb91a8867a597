#pragma once

#include "SonvexAudio/StreamingDiarization/DiarizerChunkResult.hpp"
#include "SonvexAudio/StreamingDiarization/DiarizerSegment.hpp"

#include <vector>

namespace sonvex {

// What one timeline step produced: the segments that became final in it, the
// complete current set of provisional segments, and the block it consumed.
struct DiarizerTimelineUpdate {
    std::vector<DiarizerSegment> finalizedSegments;
    std::vector<DiarizerSegment> tentativeSegments;
    DiarizerChunkResult chunkResult;
};

}  // namespace sonvex
