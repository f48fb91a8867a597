// The long-audio path of the batch recogniser: audio longer than one model
// window, planned into overlapping windows, decoded on a pool of decoders
// and joined at the seams.
#include "SonvexAudio/BatchTranscription/AsrManager.hpp"
#include "SonvexAudio/BatchTranscription/ChunkProcessor.hpp"
#include "SonvexAudio/Core/Results/ASRError.hpp"

namespace sonvex {

ASRResult AsrManager::transcribeLongAudio(std::shared_ptr<const AudioSampleSource> source, Clock::time_point startTime,
                                          std::optional<Language> language, std::stop_token stopToken) {
    // A transcription keeps the model set it started with to its end: its
    // windows run on a recogniser of their own that holds that set, so a
    // set loaded meanwhile serves the next transcription, not the rest of
    // this one. The caller's window handler still hears every window. That
    // recogniser and its pool workers are kept for the next transcription
    // on the same set.
    std::shared_ptr<AsrManager> pinned;
    Snapshot held;
    {
        std::lock_guard lock(mutex_);
        held = {asrModels_, vocabulary_, punctuationTokenIds_};
        pinned = longAudioRecogniser_;
    }
    if (!held.models) throw ASRError::notInitialized();
    if (!pinned) {
        pinned = makeHelper(held);
        pinned->setWindowHandler([this](const WindowProgress& progress) {
            if (const WindowHandler handler = windowHandler()) handler(progress);
        });
        std::lock_guard lock(mutex_);
        if (asrModels_ == held.models && !longAudioRecogniser_) longAudioRecogniser_ = pinned;
    }
    const ChunkProcessor processor(std::move(source));
    return processor.process(*pinned, startTime, progressHandler(), language, std::move(stopToken));
}

}  // namespace sonvex
