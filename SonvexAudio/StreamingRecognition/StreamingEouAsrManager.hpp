#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "Platform/ML/MLModelConfiguration.hpp"
#include "SonvexAudio/Core/Audio/AudioConverter.hpp"
#include "SonvexAudio/Core/Audio/AudioMelSpectrogram.hpp"
#include "SonvexAudio/Core/Logging/AppLogger.hpp"
#include "SonvexAudio/Hub/DownloadProgress.hpp"
#include "SonvexAudio/StreamingRecognition/StreamingAsrManager.hpp"
#include "SonvexAudio/StreamingRecognition/StreamingChunkSize.hpp"
#include "SonvexAudio/StreamingRecognition/StreamingSampleBuffer.hpp"

namespace platform::ml {
class MLModel;
class MLMultiArray;
}  // namespace platform::ml

namespace sonvex {

class RnntDecoder;
class Tokenizer;

// The live recogniser over the Parakeet EOU 120M cache-aware streaming
// transducer. Audio is cut into (overlapping) encoder windows; each window
// runs through the cache-aware encoder, whose caches carry the left context,
// and the RNN-T decoder with its end-of-utterance token. An end of
// utterance is confirmed once no token has come for the debounce time since
// the model said it; the caller then re-arms, and the audio heard since the
// candidate began is decoded again from fresh caches.
//
// Operations are serialised by the recogniser's lock, which is released
// while the encoder predicts and while a caller waits for a running drain;
// one drain runs at a time. A reset() or cleanup() during a window voids
// it: it writes nothing and removes no samples. A window that fails changes
// nothing either, so decoding it again gives what an uninterrupted run
// would. Callbacks are called without the lock, in window order.
class StreamingEouAsrManager : public StreamingAsrManager,
                               public StreamingAsrTokenTimestampProvider,
                               public StreamingAsrRawTokenProvider,
                               public StreamingAsrEouProvider {
public:
    static constexpr std::string_view fusedModelFile = "decoder_joint_decision_fused.mlmodelc";
    static constexpr std::string_view fusedEnvironmentVariable = "SONVEX_EOU_FUSED";

    StreamingEouAsrManager(platform::ml::MLModelConfiguration configuration = {},
                           StreamingChunkSize chunkSize = StreamingChunkSize::ms160, std::int64_t eouDebounceMs = 1280,
                           bool debugFeatures = false);
    ~StreamingEouAsrManager() override;
    StreamingEouAsrManager(const StreamingEouAsrManager&) = delete;
    StreamingEouAsrManager& operator=(const StreamingEouAsrManager&) = delete;

    // "Parakeet EOU 120M (" + the window's duration + "ms)".
    std::string displayName() const override;
    StreamingChunkSize chunkSize() const noexcept { return chunkSize_; }
    platform::ml::MLModelConfiguration configuration() const;
    bool debugFeatures() const noexcept { return debugFeatures_; }
    bool eouDetected() const;
    std::int64_t eouDebounceMs() const;
    // Takes effect at the next window.
    void setEouDebounceMs(std::int64_t milliseconds);

    // Loads a window size's folder: encoder, prediction network, joint,
    // vocabulary and, when SONVEX_EOU_FUSED is "1", the fused model. All or
    // nothing: a failure keeps the models held before. Success drops the
    // buffered audio and starts fresh encoder caches and decoder state.
    void loadModels(const std::filesystem::path& folder);
    // Makes the window size's repository complete below `to` (by default
    // "parakeet-eou-streaming" in the SDK's models folder) and loads it;
    // a given configuration stays for later loads.
    void loadModels(const std::optional<std::filesystem::path>& to,
                    const std::optional<platform::ml::MLModelConfiguration>& configuration,
                    const ProgressHandler& progressHandler = {}, std::stop_token stopToken = {});
    void loadModels(std::stop_token stopToken = {}) override;

    void appendAudio(const platform::PCMBuffer& buffer) override;
    // Appends, then decodes every full window; returns the empty text (the
    // text reaches callers through the callbacks).
    std::string process(const platform::PCMBuffer& buffer, std::stop_token stopToken = {});
    void processBufferedAudio(std::stop_token stopToken = {}) override;
    // Appends floor(seconds x 16000) zero samples; decodes nothing. Refuses
    // (std::invalid_argument) a negative, non-finite or huge duration.
    void injectSilence(double seconds);

    // Decodes the buffer to its end (whole windows, then zero-padded ones
    // until every sample lay in a decoded shift) and returns the text of the
    // tokens since the last finish; the stream itself carries on.
    std::string finish(std::stop_token stopToken = {}) override;
    void reset() override;
    // Re-arms end-of-utterance detection: the audio since the candidate
    // began is decoded again from fresh caches and decoder state. During a
    // window or a drain, the running drain applies it after its window.
    void rearm(bool keepTranscript, std::stop_token stopToken = {});
    void cleanup() noexcept override;

    void setPartialTranscriptCallback(TranscriptCallback callback) override;
    void setPartialCallback(TranscriptCallback callback);
    void setEouCallback(TranscriptCallback callback);
    std::string getPartialTranscript() const override;
    std::vector<std::int64_t> getTokenTimestampsMs() const override;
    std::vector<std::string> getRawTokenStrings() const override;
    std::vector<std::int64_t> getEouTimestampsMs() const override;
    std::vector<std::int64_t> tokenIds() const;
    // Windows decoded since the last reset (rolled back by a re-arm).
    std::int64_t processedChunks() const;
    std::int64_t totalSamplesProcessed() const;
    std::size_t bufferedSampleCount() const;
    EouReplayTail replayTail() const;

    // Writes the kept mel features as JSON {"mel_features": [...], "count": n}.
    void saveDebugFeatures(const std::filesystem::path& location) const;

private:
    using Lock = std::unique_lock<std::mutex>;
    struct Notifications;
    class DrainScope;

    void resetEncoderCaches();
    void resetDecoderState();
    void performRearm(bool keepTranscript);
    void waitForRunningDrain(Lock& lock);
    void drainBufferedAudio(Lock& lock, const std::stop_token& stopToken);
    // Decodes every full window, keeping the replay tail and applying a
    // re-arm requested meanwhile; the caller holds the drain.
    void drainWindows(Lock& lock, const std::stop_token& stopToken);
    // One window: nothing when a reset voided it.
    std::optional<Notifications> processChunk(std::span<const float> window, Lock& lock);
    void deliver(const Notifications& notifications, Lock& lock);

    const AppLogger logger_{"StreamingEOU"};
    const StreamingChunkSize chunkSize_;
    const bool debugFeatures_;
    const AudioConverter audioConverter_;

    mutable std::mutex mutex_;
    std::condition_variable drainDone_;
    platform::ml::MLModelConfiguration configuration_;
    std::shared_ptr<const platform::ml::MLModel> streamingEncoder_;
    std::shared_ptr<const platform::ml::MLModel> decoder_;
    std::shared_ptr<const platform::ml::MLModel> joint_;
    std::shared_ptr<RnntDecoder> rnntDecoder_;
    std::shared_ptr<const Tokenizer> tokenizer_;
    AudioMelSpectrogram melProcessor_;
    StreamingSampleBuffer audioBuffer_;
    std::vector<std::int64_t> accumulatedTokenIds_;
    std::vector<std::int64_t> accumulatedTokenTimestampsMs_;
    std::vector<std::string> accumulatedRawTokenStrings_;
    std::vector<std::int64_t> accumulatedEouTimestampsMs_;
    std::int64_t processedChunks_ = 0;
    bool eouDetected_ = false;
    TranscriptCallback eouCallback_;
    TranscriptCallback partialCallback_;
    std::int64_t eouDebounceMs_;
    std::optional<std::int64_t> eouFirstDetectedAt_;
    std::int64_t totalSamplesProcessed_ = 0;
    EouReplayTail replayTail_;
    bool chunkInFlight_ = false;
    std::optional<bool> pendingRearmKeepsTranscript_;
    bool isDraining_ = false;
    std::vector<float> debugFeatureBuffer_;
    std::shared_ptr<platform::ml::MLMultiArray> preCache_;
    std::shared_ptr<platform::ml::MLMultiArray> cacheLastChannel_;
    std::shared_ptr<platform::ml::MLMultiArray> cacheLastTime_;
    std::shared_ptr<platform::ml::MLMultiArray> cacheLastChannelLen_;
    // Grows at every reset, clean-up and load: a window begun under another
    // number lands nothing.
    std::uint64_t generation_ = 0;
};

}  // namespace sonvex
