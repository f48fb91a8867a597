#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <unordered_set>
#include <vector>

#include "Platform/ML/MLPredictionOptions.hpp"
#include "SonvexAudio/BatchTranscription/LengthPolicy.hpp"
#include "SonvexAudio/BatchTranscription/ProgressStream.hpp"
#include "SonvexAudio/BatchTranscription/WindowTranscription.hpp"
#include "SonvexAudio/Core/ASR/ASRConfig.hpp"
#include "SonvexAudio/Core/Audio/AudioConverter.hpp"
#include "SonvexAudio/Core/Logging/AppLogger.hpp"
#include "SonvexAudio/Core/Results/ASRResult.hpp"
#include "SonvexAudio/Transducer/AsrModels.hpp"
#include "SonvexAudio/Transducer/Language.hpp"
#include "SonvexAudio/Transducer/TdtDecoder.hpp"
#include "SonvexAudio/Transducer/TdtDecoderState.hpp"
#include "SonvexAudio/Transducer/TdtHypothesis.hpp"

namespace platform {
class DispatchQueue;
class PCMBuffer;
}  // namespace platform

namespace platform::ml {
class MLFeatureProvider;
class MLModel;
class MLMultiArray;
}  // namespace platform::ml

namespace sonvex {

class AudioSampleSource;
class ProgressEmitter;

// What one window decode gives: the transducer's hypothesis and element 0 of
// the model output "encoder_length".
struct WindowDecodeResult {
    TdtHypothesis hypothesis;
    std::int64_t encoderSequenceLength = 0;
};

// A window's samples whose storage its decode may take over once the models
// have read them: the front end's and the encoder's outputs are written
// there (each after its model has read its inputs) rather than in storage of
// their own, so a window in flight holds one buffer, not three. An
// empty-decode retry has the samples read again.
class ReusableWindowSamples {
public:
    virtual ~ReusableWindowSamples() = default;
    // The samples, read again when their storage was taken; fails with the
    // reader's error.
    virtual std::span<const float> samples() = 0;
    // The samples' storage, theirs no longer; empty when it cannot be had.
    virtual std::span<float> takeStorage() = 0;
};

// The lengths one window decode works with under a length policy.
struct WindowLengths {
    // The window with its tail zeroed, when trimmedTail cut anything.
    std::optional<std::vector<float>> trimmedSamples;
    // The caller's valid length, or the element count (L).
    std::int64_t validLength = 0;
    // The length used from here on (D).
    std::int64_t usedLength = 0;
    // The preprocessor's "audio_length".
    std::int64_t audioLength = 0;
    // The encoder frames the decoder treats as audio.
    std::int64_t decoderFrames = 0;
};

// The four parallel token lists of a transcription.
struct TokenLists {
    std::vector<std::int64_t> tokenIds;
    std::vector<std::int64_t> timestamps;
    std::vector<float> confidences;
    std::vector<std::int64_t> durations;

    bool operator==(const TokenLists&) const = default;
};

// The batch speech recogniser. It holds one loaded transducer model set and
// turns finished audio into an ASRResult: up to one 15 s model window in one
// pass from the caller's decoder state, longer audio through the long-audio
// driver. Its public operations are serialised by its own lock, which is
// held only while its fields are read or written: a window decode takes
// shared references to the models, vocabulary and punctuation ids at its
// start and runs the models without the lock, so a cleanup() or
// loadModels() arriving meanwhile never frees what a running decode uses.
// Several decodes on one manager may run at once, each with its own decoder
// state.
class AsrManager {
public:
    // Progress of one window of a long transcription.
    struct WindowProgress {
        int index = 0;
        int windowCount = 0;
        double startSeconds = 0;
        double endSeconds = 0;
        std::string text;
    };
    // Called from the decoder pool's threads: must be safe from any thread.
    using WindowHandler = std::function<void(const WindowProgress&)>;
    // A progress report of a long transcription (a fraction).
    using ProgressHandler = std::function<void(double)>;
    using Clock = std::chrono::steady_clock;

    // Never fails. Starts, on the manager's own background queue, the prewarm
    // of the shared array pool and the opening of the progress stream.
    explicit AsrManager(ASRConfig config = ASRConfig(), std::optional<AsrModels> models = std::nullopt);
    // Finishes the background work first.
    ~AsrManager();
    AsrManager(const AsrManager&) = delete;
    AsrManager& operator=(const AsrManager&) = delete;

    // Takes the model set, replacing whatever was held (vocabulary and
    // punctuation ids included). Never fails.
    void loadModels(const AsrModels& models);

    // --- Transcription -----------------------------------------------------

    // 16 kHz mono samples. Up to 240000 samples decode as one window that
    // continues from `decoderState` and leaves it holding the state after
    // the window; longer audio goes to the long-audio driver, which leaves
    // `decoderState` alone and reports on the progress stream.
    ASRResult transcribe(std::span<const float> samples, TdtDecoderState& decoderState,
                         std::optional<Language> language = std::nullopt, std::stop_token stopToken = {});
    // A buffer of any format, converted to 16 kHz mono first.
    ASRResult transcribe(const platform::PCMBuffer& buffer, TdtDecoderState& decoderState,
                         std::optional<Language> language = std::nullopt, std::stop_token stopToken = {});
    // A file: read from disk window by window when streaming is on and it is
    // longer than the streaming threshold, otherwise read whole.
    ASRResult transcribe(const std::filesystem::path& file, TdtDecoderState& decoderState,
                         std::optional<Language> language = std::nullopt, std::stop_token stopToken = {});
    // A file read window by window from a disk-backed source, always through
    // the long-audio driver; `decoderState` is accepted and not used.
    ASRResult transcribeDiskBacked(const std::filesystem::path& file, TdtDecoderState& decoderState,
                                   std::optional<Language> language = std::nullopt, std::stop_token stopToken = {});
    // The core of every in-memory transcription: checks, routing, the
    // single padded window and the result.
    ASRResult transcribeSamples(std::span<const float> samples, TdtDecoderState& decoderState,
                                std::optional<Language> language = std::nullopt, std::stop_token stopToken = {});

    // One window of a stream of overlapping windows (at most 240000 samples)
    // for a caller that keeps its own transcript: `previousTokens` with
    // their frames on the caller's timeline (`previousTimestamps`), the
    // window's first frame on it (`globalFrameOffset`), how many previous
    // tokens are already published (`stableTokenCount`) and, for the
    // Japanese model, the least index its trailing word may start at
    // (`lastWindowTokenStart`). A stream's first window (no previous tokens)
    // is rounded to whole encoder frames. With previous frames the decoder
    // state is replaced by a fresh one and the caller's trailing word is
    // decoded again; the window's tokens are then reconciled with the
    // previous ones at the seam. `decoderState` holds the state after the
    // window on return (also the fresh one when the decode fails). Fails
    // as decodeWindowWithRecovery does, and with the allocation error of a
    // fresh state before anything is decoded.
    WindowTranscription transcribeWindow(std::span<const float> samples, TdtDecoderState& decoderState,
                                         std::span<const std::int64_t> previousTokens,
                                         std::optional<std::span<const std::int64_t>> previousTimestamps,
                                         std::int64_t globalFrameOffset, bool isLastChunk,
                                         std::optional<Language> language, std::int64_t stableTokenCount,
                                         std::int64_t lastWindowTokenStart, std::stop_token stopToken = {});

    // --- Trailing words ----------------------------------------------------

    // The index of the last piece that starts a word ("\u2581" or a space),
    // none when there is none or it is the first piece.
    static std::optional<std::size_t> lastWordStartIndex(std::span<const std::string> pieces);
    // Where the last, possibly unfinished, word of the tokens starts (0 when
    // it is the whole list); for the Japanese model, which has no word
    // marks, the first token of the last 12 frames.
    std::size_t trailingWordStartIndex(std::span<const std::int64_t> tokenIds,
                                       std::span<const std::int64_t> timestamps) const;
    // The text of the trailing word (the whole text for the Japanese model).
    std::string trailingWordText(std::span<const std::int64_t> tokenIds) const;
    // The first real piece continues a word begun before the tokens.
    bool beginsMidWord(std::span<const std::int64_t> tokenIds) const;

    // The open progress stream, or a new one that starts with 0.0.
    ProgressStream transcriptionProgressStream();
    // Reports a long transcription's progress on the emitter (clamped to
    // [0, 1]); dropped unless a stream is open.
    void reportProgress(double fraction);
    // A progress callback that holds the emitter weakly: it does nothing once
    // the manager is gone.
    ProgressHandler progressHandler() const;

    void setWindowHandler(WindowHandler handler);
    WindowHandler windowHandler() const;

    // Empties the shared array pool in the background; nothing else changes.
    void reset();
    // Drops the model set and the recognisers kept for long transcriptions,
    // and empties the shared array pool in the background; vocabulary,
    // punctuation ids, emitter and window handler stay.
    void cleanup();
    // Waits until the background work started so far has run (for tests and
    // orderly shutdown; the manager itself never waits for it).
    void waitForBackgroundWork();

    // --- State -------------------------------------------------------------

    // Preprocessor, decoder and joint present, and the encoder too unless the
    // held set is the fused tdtCtc110m.
    bool isAvailable() const;
    // 1 for a held tdtCtc110m set, otherwise 2.
    int decoderLayerCount() const;
    // The seconds of each ladder function, in ladder order.
    std::vector<double> encoderLadderSeconds() const;
    // The configuration's override, else true without a model set or for v2
    // and tdtCtc110m, false for every other version.
    bool usesMelChunkContext() const;
    const ASRConfig& config() const noexcept { return config_; }
    // The held model set, when there is one.
    std::shared_ptr<const AsrModels> models() const;
    std::shared_ptr<const TokenVocabulary> vocabulary() const;
    std::shared_ptr<const std::unordered_set<int>> punctuationTokenIds() const;
    const AppLogger& logger() const noexcept { return logger_; }

    // `count` recognisers on this one's settings and model set that decode
    // beside it on the long-audio pool. They are kept for the next pool
    // until loadModels() or cleanup(), so a pool costs its recognisers once;
    // the returned references keep them alive for the caller's transcription
    // whatever happens meanwhile. Empty when no model set is held.
    std::vector<std::shared_ptr<AsrManager>> poolWorkers(std::size_t count);

    // --- Window decode -----------------------------------------------------

    // Decodes one window (normally 240000 samples, zero-filled) through the
    // preprocessor, the full encoder or the ladder function that covers its
    // mel frames (or the fused front end) and the version's decoder,
    // continuing from `decoderState`. `options` carries the decoder options
    // (context adjustment, last chunk, tail flush, global offset, language,
    // acceptance bound, start override, stop token, counts); its vocabulary
    // and punctuation ids are replaced by the manager's. Fails with
    // ASRError, platform::CancellationError and the models' errors.
    // With `reusable` (whose samples are `samples`), the front end's and the
    // encoder's outputs may be written over the samples, when no model
    // reads the audio after the front end.
    WindowDecodeResult decodeWindow(std::span<const float> samples, std::optional<std::int64_t> validLength,
                                    std::optional<std::int64_t> encoderFrameCount, LengthPolicy lengthPolicy,
                                    TdtDecoderState& decoderState, const TdtDecodeOptions& options,
                                    ReusableWindowSamples* reusable = nullptr);
    // decodeWindow with the empty policy; a v3-family window with speech
    // energy that decodes to nothing is decoded again under each recovery
    // policy from a copy of the starting state, and the first confident
    // result is taken (its state becomes the caller's).
    WindowDecodeResult decodeWindowWithRecovery(std::span<const float> samples, std::optional<std::int64_t> validLength,
                                                std::optional<std::int64_t> encoderFrameCount,
                                                TdtDecoderState& decoderState, const TdtDecodeOptions& options);
    // The same over samples whose storage the first decode may take over for
    // its model outputs; a retry has them read again.
    WindowDecodeResult decodeWindowWithRecovery(ReusableWindowSamples& samples, std::optional<std::int64_t> validLength,
                                                std::optional<std::int64_t> encoderFrameCount,
                                                TdtDecoderState& decoderState, const TdtDecodeOptions& options);

    // --- Window inputs (pure) ----------------------------------------------

    // The valid length and the policy applied to a window.
    static WindowLengths windowLengths(std::span<const float> samples, std::optional<std::int64_t> validLength,
                                       std::optional<std::int64_t> encoderFrameCount, LengthPolicy lengthPolicy);
    // With the flag: zeros up to the next multiple of 1280 when that stays
    // within 240000 samples; returns the new element count.
    static std::int64_t padToEncoderFrames(std::vector<float>& samples, bool enabled);
    // "audio_signal" from the shared pool (shape [1, N]) and a new
    // "audio_length" [1] int32.
    struct PreprocessorInputs {
        std::shared_ptr<platform::ml::MLFeatureProvider> provider;
        std::shared_ptr<platform::ml::MLMultiArray> audioSignal;
    };
    static PreprocessorInputs makePreprocessorInputs(std::span<const float> samples, std::int64_t audioLength);
    // Every input the encoder declares, from the preprocessor output or else
    // the preprocessor's own inputs; the output itself when it holds them all.
    static std::shared_ptr<platform::ml::MLFeatureProvider> resolveEncoderInputs(
        const platform::ml::MLModel& model, const std::shared_ptr<platform::ml::MLFeatureProvider>& preprocessorOutput,
        const platform::ml::MLFeatureProvider& audioInputs);
    // "mel" cut to its first `frames` frames.
    static std::shared_ptr<platform::ml::MLFeatureProvider> sliceMel(
        const std::shared_ptr<platform::ml::MLFeatureProvider>& provider, std::int64_t frames);
    // "mel_length" set to the last dimension of "mel".
    static std::shared_ptr<platform::ml::MLFeatureProvider> withFullMelLength(
        const std::shared_ptr<platform::ml::MLFeatureProvider>& provider);
    // RMS of the first min(count, validLength) samples, at least 2 s of them,
    // of at least 0.003.
    static bool hasSpeechEnergy(std::span<const float> samples, std::int64_t validLength);
    // At least two tokens whose mean confidence is at least 0.7.
    static bool isConfidentDecode(const WindowDecodeResult& result);

    // --- Result assembly ---------------------------------------------------

    // 0.1 for an empty transcript, 0.5 (with a warning) without matching
    // confidences, else their mean clamped to [0.1, 1].
    float calculateConfidence(std::int64_t tokenCount, bool isEmpty, const std::vector<float>& tokenConfidences) const;
    // Timings in seconds, sorted by frame, with the emission delay of
    // "TDT_EMISSION_DELAY_FRAMES" (default 1) subtracted from each frame.
    std::vector<TokenTiming> createTokenTimings(const std::vector<std::int64_t>& tokenIds,
                                                const std::vector<std::int64_t>& timestamps,
                                                const std::vector<float>& confidences,
                                                const std::vector<std::int64_t>& durations) const;
    // The lists without the tokens whose piece is "<unk>".
    TokenLists removeUnknownTokens(TokenLists tokens) const;
    std::string convertTokensToText(const std::vector<std::int64_t>& tokenIds) const;
    // Unknown tokens removed, then text, timings and confidence.
    ASRResult assembleResult(TokenLists tokens, double duration, double processingTime) const;
    // Audio holding a NaN, an infinity or a sample past
    // kMaximumSampleMagnitude says nothing a model can read (the front end's
    // squares overflow from about 1.8e19 and the encoder hears words that
    // were never said): ASRError::invalidAudioData, before any model runs.
    static void requireFiniteSamples(std::span<const float> samples);
    static void requireFiniteSamples(const AudioSampleSource& source);
    // "TDT_EMISSION_DELAY_FRAMES" as read now: 1 unless it is a plain
    // base-10 integer.
    static std::int64_t emissionDelayFrames();

private:
    // What one decode holds on to for its whole run.
    struct Snapshot {
        std::shared_ptr<const AsrModels> models;
        std::shared_ptr<const TokenVocabulary> vocabulary;
        std::shared_ptr<const std::unordered_set<int>> punctuationTokenIds;
    };
    Snapshot snapshot() const;
    // A recogniser made by this one for its long transcriptions (their
    // model-set holder and pool workers), on this one's settings. It holds
    // the model set, vocabulary and punctuation ids of `held` themselves,
    // not copies: they are read-only, and a copy of a vocabulary of
    // thousands of pieces costs each helper milliseconds and a megabyte. It
    // leaves
    // the process-wide array pool alone, which this one has already
    // prewarmed with the same shapes; prewarming it again would only
    // replace warm arrays with fresh ones.
    std::shared_ptr<AsrManager> makeHelper(const Snapshot& held) const;
    AsrManager(ASRConfig config, std::optional<AsrModels> models, bool prewarmArrayPool);

    void takeModels(const AsrModels& models);
    bool isAvailableLocked() const;
    void inBackground(std::function<void()> work);

    // The long-audio path: plans, decodes and joins the windows of `source`.
    ASRResult transcribeLongAudio(std::shared_ptr<const AudioSampleSource> source, Clock::time_point startTime,
                                  std::optional<Language> language, std::stop_token stopToken);

    const AppLogger logger_{AppLogger::defaultSubsystem(), "ASR"};
    const ASRConfig config_;
    const AudioConverter audioConverter_;
    const std::shared_ptr<ProgressEmitter> progressEmitter_;
    // Options of every preprocessor and encoder prediction: no output backings.
    const platform::ml::MLPredictionOptions predictionOptions_;

    mutable std::mutex mutex_;
    std::shared_ptr<const AsrModels> asrModels_;
    std::shared_ptr<const TokenVocabulary> vocabulary_;
    std::shared_ptr<const std::unordered_set<int>> punctuationTokenIds_;
    WindowHandler windowHandler_;
    // Kept for long transcriptions, both for the model set held now (reset
    // when it changes): the recogniser that holds that set for a whole
    // transcription, and the extra pool workers beside this one.
    std::shared_ptr<AsrManager> longAudioRecogniser_;
    std::vector<std::shared_ptr<AsrManager>> poolWorkers_;

    // Last, so that it is finished before anything it touches goes away.
    std::unique_ptr<platform::DispatchQueue> background_;
};

}  // namespace sonvex
