// The long-audio path of the batch recogniser: audio longer than one model
// window, planned into overlapping windows, decoded on a pool of decoders
// and joined at the seams.
#include "SonvexAudio/BatchTranscription/AsrManager.hpp"
#include "SonvexAudio/Core/Results/ASRError.hpp"

namespace sonvex {

ASRResult AsrManager::transcribeLongAudio(const AudioSampleSource& /*source*/, std::int64_t totalSamples,
                                          Clock::time_point /*startTime*/, std::optional<Language> /*language*/,
                                          std::stop_token /*stopToken*/) {
    // The window planner and decoder pool are not part of this build yet.
    throw ASRError::processingFailed("Long-audio transcription is not available (" + std::to_string(totalSamples) +
                                     " samples; at most 240000 decode in one window)");
}

}  // namespace sonvex
