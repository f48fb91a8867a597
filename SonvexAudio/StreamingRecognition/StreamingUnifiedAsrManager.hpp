#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "Platform/ML/MLModelConfiguration.hpp"
#include "SonvexAudio/Core/Audio/AudioConverter.hpp"
#include "SonvexAudio/Core/Logging/AppLogger.hpp"
#include "SonvexAudio/Core/Results/RescoringResult.hpp"
#include "SonvexAudio/Core/Results/TokenTiming.hpp"
#include "SonvexAudio/Core/Results/WordTiming.hpp"
#include "SonvexAudio/Hub/DownloadProgress.hpp"
#include "SonvexAudio/StreamingRecognition/StreamingAsrManager.hpp"
#include "SonvexAudio/StreamingRecognition/StreamingSampleBuffer.hpp"
#include "SonvexAudio/StreamingRecognition/UnifiedConfig.hpp"
#include "SonvexAudio/StreamingRecognition/UnifiedStreamingWindower.hpp"
#include "SonvexAudio/Vocabulary/VocabularyBoostingSession.hpp"

namespace platform::ml {
class MLModel;
class MLMultiArray;
}  // namespace platform::ml

namespace sonvex {

class Tokenizer;
class UnifiedMelExtractor;
class UnifiedRnntDecoder;

// The live recogniser over the unified transducer models. Each processing
// call cuts the buffered audio into windows of left, chunk and right context
// frames (UnifiedStreamingWindower), runs the streaming encoder on each,
// greedy-decodes only the frames no earlier window decoded and that are not
// held back as look-ahead, and appends the tokens' text and timings; the
// decoder state runs on from window to window. finish() flushes the
// held-back frames and returns the text. With a vocabulary configured,
// finished words are rescored against their audio before they join the
// transcript.
//
// Operations are serialised by the recogniser's lock, released while the
// encoder runs and while a segment is rescored, so appendAudio and the
// readers may run then; processing calls (processBufferedAudio, finish)
// run one at a time, in order. A reset() or cleanup() during a window voids
// it. Frames count as decoded only once decoding succeeded: a window that
// fails leaves its frames to the next window, whose left context covers
// them. Callbacks are called without the lock, from the processing call.
class StreamingUnifiedAsrManager : public StreamingAsrManager {
public:
    // Every multi-array output of a window's encoder, the window-relative
    // range of frames decoded from it, and the window's first frame.
    using EncoderOutputCallback =
        std::function<void(const std::map<std::string, std::shared_ptr<platform::ml::MLMultiArray>>& outputs,
                           std::pair<std::int64_t, std::int64_t> frames, std::int64_t windowStartFrame)>;

    // Without a configuration: CPU and Neural Engine, low-precision
    // accumulation allowed. Nothing is loaded.
    StreamingUnifiedAsrManager(std::optional<platform::ml::MLModelConfiguration> configuration, UnifiedConfig config,
                               UnifiedEncoderPrecision encoderPrecision);
    ~StreamingUnifiedAsrManager() override;
    StreamingUnifiedAsrManager(const StreamingUnifiedAsrManager&) = delete;
    StreamingUnifiedAsrManager& operator=(const StreamingUnifiedAsrManager&) = delete;

    const UnifiedConfig& config() const noexcept { return config_; }
    UnifiedEncoderPrecision encoderPrecision() const noexcept { return encoderPrecision_; }
    platform::ml::MLModelConfiguration mlConfiguration() const;
    // The family's name and the latency: "Parakeet Unified 0.6B (2080ms)".
    std::string displayName() const override;

    // Makes the family's folder complete through the model hub and loads it.
    void loadModels(std::stop_token stopToken = {}) override;
    void loadModels(const std::optional<std::filesystem::path>& to,
                    const std::optional<platform::ml::MLModelConfiguration>& configuration,
                    const ProgressHandler& progressHandler = {}, std::stop_token stopToken = {});
    // Loads encoder, decoder, joint decision and vocabulary from a folder.
    // All or nothing: a failure keeps what was held before. A configuration
    // the recogniser cannot run is refused (ASRError::processingFailed).
    void loadModels(const std::filesystem::path& folder);

    // Rescoring of finished words from now on; a failure is passed on and
    // changes nothing.
    void configureVocabularyBoosting(const CustomVocabularyContext& vocabulary, const CtcModels& ctcModels,
                                     const std::optional<VocabularyRescorer::Config>& config = std::nullopt,
                                     VocabularyBoostingSession::Thresholds thresholds = {});

    void appendAudio(const platform::PCMBuffer& buffer) override;
    void processBufferedAudio(std::stop_token stopToken = {}) override;
    std::string finish(std::stop_token stopToken = {}) override;
    void reset() override;
    void cleanup() noexcept override;

    void setPartialTranscriptCallback(TranscriptCallback callback) override;
    void setEncoderOutputCallback(EncoderOutputCallback callback);
    std::string getPartialTranscript() const override;
    std::vector<TokenTiming> consumeTokenTimings();
    std::vector<WordTiming> consumeWordTimings();
    std::vector<RescoringResult> consumeVocabularyReplacements();

    // The windower's progress and the buffered range (for tests and tools).
    UnifiedStreamingWindower windower() const;
    std::int64_t samplesGlobalStart() const;
    std::size_t bufferedSampleCount() const;

private:
    using Lock = std::unique_lock<std::mutex>;
    struct Models;
    struct Notifications;

    void requireRunnable() const;
    void drain(Lock& lock, const std::stop_token& stopToken, bool isFinal);
    void processWindow(const UnifiedStreamingWindower::Window& window, Lock& lock, Notifications& notifications);
    void trimSamples();
    std::string partialTranscript() const;
    // The partial transcript for the callback, when one is set.
    void queuePartial(Notifications& notifications) const;
    void deliver(Notifications& notifications, Lock& lock);

    // Vocabulary boosting of finished words.
    void flushVocabularySegment(bool isFinal, Lock& lock, Notifications& notifications);
    void dropVocabAudio(std::int64_t count);
    std::optional<std::size_t> vocabularyCutIndex(bool isFinal) const;

    const AppLogger logger_{"UnifiedStreaming"};
    const AudioConverter audioConverter_;
    const UnifiedConfig config_;
    const UnifiedEncoderPrecision encoderPrecision_;

    // Taken for a whole processing call, before mutex_.
    std::mutex processingMutex_;
    mutable std::mutex mutex_;
    platform::ml::MLModelConfiguration mlConfiguration_;
    std::shared_ptr<const Models> models_;
    std::unique_ptr<UnifiedMelExtractor> swiftMel_;
    std::unique_ptr<UnifiedRnntDecoder> rnntDecoder_;
    // The unread samples; the first is the stream's sample samplesGlobalStart_.
    StreamingSampleBuffer samples_;
    std::int64_t samplesGlobalStart_ = 0;
    // The encoder's input block, zero-padded after the window.
    std::vector<float> block_;
    UnifiedStreamingWindower windower_;
    std::string transcriptCache_;
    std::vector<TokenTiming> pendingTokenTimings_;
    TranscriptCallback partialCallback_;
    EncoderOutputCallback onEncoderOutput_;

    std::shared_ptr<const VocabularyBoostingSession> vocabularyBoosting_;
    std::string rescoredTranscript_;
    std::vector<TokenTiming> vocabTimings_;
    std::vector<float> vocabAudio_;
    std::int64_t vocabAudioGlobalStart_ = 0;
    static constexpr double vocabSegmentSeconds = 15.0;
    static constexpr double vocabPreRollSeconds = 1.0;
    std::vector<RescoringResult> pendingVocabReplacements_;

    // Grows at every reset, clean-up and load: a window begun under another
    // number lands nothing.
    std::uint64_t generation_ = 0;
};

}  // namespace sonvex
