/*
 * Builds a speaker segment from its values and gives it a fresh identifier from
 * platform::makeUuidString.
 */
#include "SonvexAudio/Core/Diarization/TimedSpeakerSegment.hpp"

#include <utility>

#include "Platform/System/Uuid.hpp"

namespace sonvex {

// The id is generated here, not taken as a parameter, so each construction gets a new one.
TimedSpeakerSegment::TimedSpeakerSegment(std::string speakerId, std::vector<float> embedding, float startTimeSeconds,
                                         float endTimeSeconds, float qualityScore)
    : id(platform::makeUuidString()),
      speakerId(std::move(speakerId)),
      embedding(std::move(embedding)),
      startTimeSeconds(startTimeSeconds),
      endTimeSeconds(endTimeSeconds),
      qualityScore(qualityScore) {}

}  // namespace sonvex
