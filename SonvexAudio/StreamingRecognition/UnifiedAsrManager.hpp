#pragma once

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
#include "SonvexAudio/BatchTranscription/WindowToken.hpp"
#include "SonvexAudio/Core/Audio/AudioConverter.hpp"
#include "SonvexAudio/Core/Logging/AppLogger.hpp"
#include "SonvexAudio/Core/Results/ASRResult.hpp"
#include "SonvexAudio/Core/Results/TokenTiming.hpp"
#include "SonvexAudio/Hub/DownloadProgress.hpp"
#include "SonvexAudio/StreamingRecognition/StreamingAsrManager.hpp"
#include "SonvexAudio/StreamingRecognition/UnifiedBatchLayout.hpp"
#include "SonvexAudio/StreamingRecognition/UnifiedConfig.hpp"
#include "SonvexAudio/Vocabulary/VocabularyBoostingSession.hpp"

namespace sonvex {

class Tokenizer;

// Whole recordings through the unified transducer models in batch: the
// audio is cut into windows of about 15 s overlapping by 2 s, each window
// is encoded in one run of the offline encoder and greedy-decoded from a
// blank state, and the windows' tokens are joined at the seams by the batch
// recogniser's merge. Behind the live interface it only collects audio and
// transcribes everything at finish().
//
// Transcriptions run one at a time; the other operations (appending audio
// above all) go on meanwhile. A load prepares everything aside and installs
// it whole, so a failed (re)load keeps what was held before; a cleanup()
// during a transcription lets it finish on the models it began with.
class UnifiedAsrManager : public StreamingAsrManager {
public:
    struct TranscriptionWithTimings {
        std::string text;
        std::vector<TokenTiming> tokenTimings;
        bool operator==(const TranscriptionWithTimings&) const = default;
    };

    // Without a configuration: CPU and Neural Engine, low-precision
    // accumulation allowed. Nothing is loaded.
    explicit UnifiedAsrManager(std::optional<platform::ml::MLModelConfiguration> configuration = std::nullopt,
                               UnifiedConfig config = {},
                               UnifiedEncoderPrecision encoderPrecision = UnifiedEncoderPrecision::int8);
    ~UnifiedAsrManager() override;
    UnifiedAsrManager(const UnifiedAsrManager&) = delete;
    UnifiedAsrManager& operator=(const UnifiedAsrManager&) = delete;

    const UnifiedConfig& config() const noexcept { return config_; }
    UnifiedEncoderPrecision encoderPrecision() const noexcept { return encoderPrecision_; }
    const UnifiedBatchLayout& layout() const noexcept { return layout_; }
    platform::ml::MLModelConfiguration mlConfiguration() const;
    void setMlConfiguration(const platform::ml::MLModelConfiguration& configuration);

    // Loads a complete model folder: the offline encoder of the precision,
    // the prediction network and joint decision (CPU only) and the
    // vocabulary. Refuses a configuration the recogniser cannot run
    // (ASRError::processingFailed naming the field).
    void loadModels(const std::filesystem::path& folder);
    // Makes the family's repository complete below `to` (by default the
    // SDK's models folder) and loads it, downloading once more when the load
    // fails; a given configuration replaces mlConfiguration().
    void loadModels(const std::optional<std::filesystem::path>& to,
                    const std::optional<platform::ml::MLModelConfiguration>& configuration,
                    const ProgressHandler& progressHandler = {}, std::stop_token stopToken = {});

    // Rescoring of every later transcription; a failure is passed on and
    // the previous session stays.
    void configureVocabularyBoosting(const CustomVocabularyContext& vocabulary, const CtcModels& ctcModels,
                                     const std::optional<VocabularyRescorer::Config>& config = std::nullopt,
                                     VocabularyBoostingSession::Thresholds thresholds = {});

    // 16 kHz mono samples in. ASRError::notInitialized before a load,
    // ASRError::unusableAudioData for a NaN, an infinity or a sample beyond
    // the SDK's range (before any model runs); the encoder's and decoder's
    // failures pass through.
    std::string transcribe(std::span<const float> samples, std::stop_token stopToken = {});
    // A buffer of any format, converted first (the converter's failure passes through).
    std::string transcribe(const platform::PCMBuffer& buffer, std::stop_token stopToken = {});
    // The text and the decoded tokens' timings (those of the decoded text
    // even when rescoring rewrote it).
    TranscriptionWithTimings transcribeWithTimings(std::span<const float> samples, std::stop_token stopToken = {});
    ASRResult transcribeDetailed(std::span<const float> samples, std::stop_token stopToken = {});

    // The recording's tokens: every window decoded, joined at the seams,
    // sorted by frame, a word repeated across a seam dropped.
    std::vector<WindowToken> decodeWindows(std::span<const float> samples, std::stop_token stopToken = {});

    // One timing per token whose id has a piece (pieces' "▁" as blanks): a
    // frame long from its frame, an earlier end clipped to the next start
    // (never before its own start), the last end clipped to the audio's
    // duration when one is given.
    static std::vector<TokenTiming> makeTokenTimings(const std::vector<WindowToken>& tokens,
                                                     const Tokenizer& vocabulary, std::optional<double> audioDuration,
                                                     double frameDuration);

    // --- The live interface ------------------------------------------------

    // The family's name and " (offline 15s batch)".
    std::string displayName() const override;
    void loadModels(std::stop_token stopToken = {}) override;
    // A buffer holding unusable samples is refused (ASRError::unusableAudioData)
    // and nothing of it is kept.
    void appendAudio(const platform::PCMBuffer& buffer) override;
    // Does nothing: everything is transcribed at finish().
    void processBufferedAudio(std::stop_token stopToken = {}) override;
    // Transcribes the buffered samples; on success removes those samples
    // still buffered (audio appended meanwhile stays, and what a concurrent
    // finish() removed is not removed again), keeps the text and calls the
    // partial callback with it. A failure keeps the buffer.
    std::string finish(std::stop_token stopToken = {}) override;
    void reset() override;
    // reset(), then releases the models; the vocabulary session, the
    // configuration and the callback stay.
    void cleanup() noexcept override;
    void setPartialTranscriptCallback(TranscriptCallback callback) override;
    std::string getPartialTranscript() const override;

    std::size_t bufferedSampleCount() const;

private:
    struct Models;
    // A recording's tokens and the vocabulary they were decoded with.
    struct Decoded {
        std::shared_ptr<const Tokenizer> tokenizer;
        std::vector<WindowToken> tokens;
    };

    std::shared_ptr<Models> heldModels() const;
    std::shared_ptr<const VocabularyBoostingSession> heldBoosting() const;
    Decoded decode(std::span<const float> samples, const std::stop_token& stopToken);
    std::vector<WindowToken> decodeWindow(Models& models, std::span<const float> samples, std::int64_t startSample,
                                          std::int64_t endSample);
    std::optional<VocabularyRescorer::RescoreOutput> applyVocabularyBoosting(const std::string& text,
                                                                             const std::vector<TokenTiming>& timings,
                                                                             std::span<const float> samples,
                                                                             const std::stop_token& stopToken) const;
    double audioDuration(std::size_t sampleCount) const;
    double frameDuration() const;

    const AppLogger logger_{"UnifiedOffline"};
    const AudioConverter audioConverter_;
    const UnifiedConfig config_;
    const UnifiedEncoderPrecision encoderPrecision_;
    const UnifiedBatchLayout layout_;

    // Held while windows are decoded: one transcription at a time.
    std::mutex processingMutex_;
    mutable std::mutex mutex_;
    platform::ml::MLModelConfiguration mlConfiguration_;
    std::shared_ptr<Models> models_;
    std::shared_ptr<const VocabularyBoostingSession> vocabularyBoosting_;
    std::vector<float> bufferedSamples_;
    // How many samples of the stream finish() has removed from the front
    // of the buffer since the last reset().
    std::uint64_t bufferStart_ = 0;
    // Grows at every reset(): a finish() that began before leaves the buffer alone.
    std::uint64_t bufferGeneration_ = 0;
    std::string lastTranscript_;
    TranscriptCallback partialCallback_;
};

}  // namespace sonvex
