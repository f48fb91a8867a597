#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "Platform/Dispatch/UnboundedStream.hpp"
#include "Platform/Media/PCMBuffer.hpp"
#include "Platform/System/LargePages.hpp"
#include "SonvexAudio/Core/Audio/AudioConverter.hpp"
#include "SonvexAudio/Core/Audio/AudioSource.hpp"
#include "SonvexAudio/Core/Logging/AppLogger.hpp"
#include "SonvexAudio/Core/Results/RescoringResult.hpp"
#include "SonvexAudio/StreamingRecognition/SlidingWindowAsrConfig.hpp"
#include "SonvexAudio/StreamingRecognition/SlidingWindowAsrError.hpp"
#include "SonvexAudio/StreamingRecognition/SlidingWindowTokenStream.hpp"
#include "SonvexAudio/StreamingRecognition/SlidingWindowTranscript.hpp"
#include "SonvexAudio/StreamingRecognition/SlidingWindowTranscriptionUpdate.hpp"
#include "SonvexAudio/Transducer/AsrModels.hpp"
#include "SonvexAudio/Transducer/TdtDecoderState.hpp"
#include "SonvexAudio/Vocabulary/VocabularyBoostingSession.hpp"

namespace sonvex {

class AsrManager;

// Near-real-time transcription of a live stream of audio buffers with the
// batch recogniser. The buffers become one 16 kHz mono sample stream, cut
// into overlapping windows (left context + chunk + right context); each
// window is decoded with a decoder state carried from window to window, the
// tail tokens it decodes again are withdrawn, and the transcript is kept as
// confirmed and volatile text. Callers get one transcription update per
// window, an optional single-subscriber stream of token revisions, and the
// final text from finish().
//
// Public operations are serialised by the manager's lock. A recogniser
// thread reads the input buffers and decodes the windows under that lock,
// releasing it while the batch recogniser decodes and while the vocabulary
// session rescores, so that the getters, reset() and cancel() run in
// between; streamAudio() never waits for decoding. A reset() voids the
// window in flight: nothing of it lands in the new job.
class SlidingWindowAsrManager {
public:
    using TranscriptionUpdates = platform::StreamReader<SlidingWindowTranscriptionUpdate>;
    using TokenUpdates = platform::StreamReader<SlidingWindowTokenUpdate>;
    // Makes a fresh decoder state of the given layer count; throws when its
    // arrays cannot be had.
    using DecoderStateMaker = std::function<TdtDecoderState(int decoderLayers)>;

    // Where the recogniser thread's CPU time went, summed over the windows
    // decoded so far.
    struct WindowCosts {
        std::int64_t windows = 0;
        // The samples the windows decoded.
        std::int64_t samples = 0;
        // The batch recogniser's window decode.
        std::chrono::nanoseconds decode{0};
        // The vocabulary session's rescoring.
        std::chrono::nanoseconds rescoring{0};
        // Everything else the manager does for its windows and buffers.
        std::chrono::nanoseconds own{0};
    };

    explicit SlidingWindowAsrManager(SlidingWindowAsrConfig config = SlidingWindowAsrConfig::defaultConfig(),
                                     DecoderStateMaker makeDecoderState = {});
    // Stops the recogniser thread (the audio still queued is not decoded)
    // and waits for it.
    ~SlidingWindowAsrManager();
    SlidingWindowAsrManager(const SlidingWindowAsrManager&) = delete;
    SlidingWindowAsrManager& operator=(const SlidingWindowAsrManager&) = delete;

    const SlidingWindowAsrConfig& config() const noexcept { return config_; }
    // The source of the current job (microphone before startStreaming).
    AudioSource source() const;
    std::string volatileTranscript() const;
    std::string confirmedTranscript() const;
    // Token ids of the job so far and the absolute encoder frame of each
    // (-1 where a window gave none).
    std::vector<std::int64_t> accumulatedTokens() const;
    std::vector<std::int64_t> accumulatedTokenTimestamps() const;
    // Windows decoded since construction or reset(); windows failed in the job.
    std::int64_t processedChunks() const;
    std::int64_t failedWindowCount() const;
    WindowCosts windowCosts() const;

    // A new stream of the windows' updates. It replaces the stream of the
    // previous read, which is finished at once; it is finished when the job
    // ends (finish() returns or cancel()), and a read after that gives a
    // stream finished at once.
    TranscriptionUpdates transcriptionUpdates();
    // The one token subscriber of the manager's life: only a read before
    // any audio was given subscribes; any other read gives a stream that
    // ends at once with SlidingWindowTokenStreamError (multipleSubscribers
    // or unavailableJob).
    TokenUpdates tokenUpdates();

    // Rescoring of every later window; a failure is passed on and the
    // previous session stays.
    void configureVocabularyBoosting(const CustomVocabularyContext& vocabulary, const CtcModels& ctcModels,
                                     const std::optional<VocabularyRescorer::Config>& config = std::nullopt,
                                     VocabularyBoostingSession::Thresholds thresholds = {});
    // Downloads (when missing) and loads the v3 models, int8, from `to` or
    // the default folder.
    void loadModels(const std::optional<std::filesystem::path>& to, const ProgressHandler& progressHandler = {},
                    std::stop_token stopToken = {});
    void loadModels(const AsrModels& models);

    // Starts a job and the recogniser thread. Throws
    // SlidingWindowAsrError::invalidConfiguration, ASRError::notInitialized
    // without models, and ASRError::processingFailed when the decoder state
    // cannot be made; nothing changes then. An earlier recogniser thread is
    // stopped first (the buffer it holds is kept for the new one).
    void startStreaming(AudioSource source = AudioSource::microphone);
    // Converts one buffer of any format to 16 kHz mono and queues it; never
    // waits for decoding. A buffer whose samples hold a NaN, an infinity or
    // a sample beyond the SDK's range is refused here with
    // ASRError::invalidAudioData (unusableAudioData): nothing of it is
    // queued, so the stream continued with the next buffer is the stream
    // without it. A buffer given after the input ended (finish() or
    // cancel()) is dropped. One that cannot be converted is queued as it
    // is and dropped whole when its turn comes: the failure is logged and
    // ends the token stream.
    void streamAudio(const platform::PCMBuffer& buffer);
    // Ends the input, waits until the queued audio and the rest of the
    // stream are decoded, and returns the final text. Throws the last
    // window error when windows failed and none succeeded, and
    // SlidingWindowTokenStreamError when the terminal revision is refused.
    std::string finish();
    // Forgets the text, the tokens and the audio of the job; audio given
    // afterwards is windowed from position 0 again.
    void reset();
    // Ends the input and stops the recogniser thread at its next buffer or
    // window (a window being decoded runs to its end); no flush.
    void cancel();
    // cancel(), then the models are released.
    void cleanup();

private:
    struct RecognizerTask;

    // The recogniser thread's body and its parts; all run with `lock` held
    // on the manager's mutex.
    void runRecognition(std::stop_token stop);
    // Converts the buffer straight onto the end of the sample buffer; on a
    // failure nothing of it stays there and the error is passed on.
    void appendConverted(const platform::PCMBuffer& buffer);
    // Room for `incoming` more samples; moves the dropped ones out when
    // that is needed.
    void reserveSamples(std::size_t incoming);
    void processDueWindows(std::unique_lock<std::mutex>& lock, const std::stop_token& stop);
    void flushRemainingAudio(std::unique_lock<std::mutex>& lock, const std::stop_token& stop);
    // Decodes the buffered samples windowStart ..< windowEnd, then moves the
    // next chunk on by `advance` and drops the samples no window needs any
    // more; false (nothing moved) when the samples are not all buffered or
    // a reset during the window started the stream over.
    bool decodeBufferedWindow(std::int64_t windowStart, std::int64_t windowEnd, bool isLastChunk, std::int64_t advance,
                              std::unique_lock<std::mutex>& lock, const std::stop_token& stop);
    // Decodes one window and merges it into the job (the window rules).
    void processWindow(std::span<const float> samples, std::int64_t windowStartSample, bool isLastChunk,
                       std::unique_lock<std::mutex>& lock, const std::stop_token& stop);
    void publishTokenRevision(const std::vector<std::int64_t>& tokenIds, const std::vector<std::int64_t>& frames,
                              const std::vector<float>& confidences, std::int64_t windowStartSample,
                              std::int64_t windowSampleCount, std::int64_t previous, std::int64_t retained,
                              bool isConfirmed);
    void handleWindowFailure(std::exception_ptr error, const std::stop_token& stop);
    void attemptErrorRecovery(const SlidingWindowAsrError& error);
    void resetDecoderState();
    // A fresh decoder state for the held models; throws when it cannot be made.
    TdtDecoderState makeFreshDecoderState() const;
    // Stores a fresh decoder state, or leaves none (made again before the
    // next window) and logs when it cannot be made.
    void replaceDecoderState();

    void failTokenStream(std::exception_ptr error);
    // The subscriber left: no further revisions, no stable hint.
    void releaseLeftTokenSubscriber();
    void finishUpdateStream();
    // Waits, without the lock, until the recogniser thread has ended.
    void awaitRecognizerTask(std::unique_lock<std::mutex>& lock);
    std::string separator() const;
    bool holdsTdtJa() const;
    // CPU time of the calling thread, for the window costs: the decode runs
    // on the recogniser thread too, so the costs do not depend on the load.
    static std::chrono::nanoseconds threadCpuTime();
    // Samples buffered (not yet dropped).
    std::int64_t bufferedSampleCount() const;
    double receivedSeconds() const;

    const AppLogger logger_{"SlidingWindowASR"};
    const AudioConverter audioConverter_;
    const SlidingWindowAsrConfig config_;
    const DecoderStateMaker makeDecoderState_;
    const std::shared_ptr<platform::UnboundedStream<platform::PCMBuffer>> input_;
    std::atomic<bool> hasAcceptedAudio_{false};

    mutable std::mutex mutex_;
    std::shared_ptr<platform::UnboundedStream<SlidingWindowTranscriptionUpdate>> updateContinuation_;
    std::shared_ptr<platform::UnboundedStream<SlidingWindowTokenUpdate>> tokenContinuation_;
    std::optional<std::string> tokenSubscriberID_;
    SlidingWindowTokenCursor tokenCursor_ = SlidingWindowTokenCursor::fresh();
    std::int64_t publishedStableTokenCount_ = 0;
    bool tokenSubscriptionClosed_ = false;
    bool hasStartedStreaming_ = false;
    // finish() returned or cancel() ran, and no job started since.
    bool jobEnded_ = false;
    // Grows at every reset(): a window that began under another number lands nothing.
    std::uint64_t jobGeneration_ = 0;
    std::shared_ptr<AsrManager> asrManager_;
    std::shared_ptr<RecognizerTask> recognizerTask_;
    // A buffer a stopped recogniser thread had taken but not used; the next
    // thread starts with it.
    std::optional<platform::PCMBuffer> handedBack_;
    AudioSource audioSource_ = AudioSource::microphone;
    std::optional<TdtDecoderState> decoderState_;
    std::vector<std::int64_t> accumulatedTokens_;
    std::vector<std::int64_t> accumulatedTokenTimestamps_;
    std::optional<std::string> lastWindowRenderedLastWord_;
    std::vector<RescoringResult> lastWindowReplacements_;
    std::int64_t lastWindowTokenStart_ = 0;
    // The buffered samples are those from sampleHead_ on; the ones before it
    // are dropped and moved out only when room is needed (by the recogniser
    // thread, between windows). Huge pages: a few page faults where a fresh
    // buffer of ordinary pages would take one per 4 KB written.
    platform::LargeVector<float> sampleBuffer_;
    std::size_t sampleHead_ = 0;
    std::int64_t bufferStartIndex_ = 0;
    std::int64_t nextWindowCenterStart_ = 0;
    SlidingWindowTranscript transcript_;
    std::int64_t processedChunks_ = 0;
    std::int64_t failedWindowCount_ = 0;
    std::optional<SlidingWindowAsrError> lastWindowError_;
    std::shared_ptr<const VocabularyBoostingSession> vocabularyBoosting_;
    WindowCosts costs_;
    // The recogniser thread's CPU time when its costs were last counted.
    std::chrono::nanoseconds costMark_{0};
};

}  // namespace sonvex
