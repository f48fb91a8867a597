// The long-audio path of the batch recogniser: audio longer than one model
// window, planned into overlapping windows, decoded on a pool of decoders
// and joined at the seams.
#include "SonvexAudio/BatchTranscription/AsrManager.hpp"
#include "SonvexAudio/BatchTranscription/ChunkProcessor.hpp"

namespace sonvex {

ASRResult AsrManager::transcribeLongAudio(std::shared_ptr<const AudioSampleSource> source, Clock::time_point startTime,
                                          std::optional<Language> language, std::stop_token stopToken) {
    const ChunkProcessor processor(std::move(source));
    return processor.process(*this, startTime, progressHandler(), language, std::move(stopToken));
}

}  // namespace sonvex
