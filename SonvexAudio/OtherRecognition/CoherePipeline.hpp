#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Platform/ML/MLModelConfiguration.hpp"
#include "Platform/ML/MLMultiArray.hpp"
#include "SonvexAudio/Core/Math/Matrix.hpp"
#include "SonvexAudio/OtherRecognition/CohereAsrConfig.hpp"
#include "SonvexAudio/OtherRecognition/CohereMelSpectrogram.hpp"

namespace platform::ml {
class MLModel;
}

namespace sonvex {

// The Cohere recogniser: a 35 s encoder over the normalised log-mel and an
// autoregressive decoder whose key/value caches the host hands from step to
// step. Loading reads the folders its caller names and never downloads.
// Transcriptions run one at a time per pipeline (callers wait); each call is
// self-contained. Audio holding a NaN, an infinity or a sample past
// kMaximumSampleMagnitude is refused with CohereAsrError::invalidInput before
// anything runs, and a model record without its encoder or decoder with
// CohereAsrError::modelNotFound.
class CoherePipeline {
public:
    // The three builds of the cache-external decoder.
    enum class DecoderVariant { v3, v2, v1 };

    static std::string_view compiledFileName(DecoderVariant variant);
    // Static variants take an "attention_mask" of the full cache length at
    // every step; v1 takes one that grows by a position per step.
    static bool usesStaticSelfMask(DecoderVariant variant);
    // "v3", "v2", "v1".
    static std::string_view caseName(DecoderVariant variant);

    using Vocabulary = std::unordered_map<std::int64_t, std::string>;

    struct LoadedModels {
        std::shared_ptr<const platform::ml::MLModel> encoder;
        std::shared_ptr<const platform::ml::MLModel> decoder;
        Vocabulary vocabulary;
        DecoderVariant decoderVariant = DecoderVariant::v3;
        // Slots per layer cache, from the decoder's declared "k_cache_0".
        std::int64_t cacheLength = 0;
        // Element type of the caches and masks.
        platform::ml::MLMultiArrayDataType cacheDataType = platform::ml::MLMultiArrayDataType::float16;
        platform::ml::MLComputeUnits encoderComputeUnits = platform::ml::MLComputeUnits::cpuAndNeuralEngine;
        platform::ml::MLComputeUnits decoderComputeUnits = platform::ml::MLComputeUnits::cpuAndNeuralEngine;
    };

    struct TranscriptionResult {
        std::string text;
        // Generated ids only: no prompt, no end-of-sequence.
        std::vector<std::int32_t> tokenIds;
        double encoderSeconds = 0;
        double decoderSeconds = 0;
        double totalSeconds = 0;
        // Windows or chunks that stopped at the token budget.
        int cappedWindows = 0;
    };

    struct EncoderOutput {
        std::shared_ptr<platform::ml::MLMultiArray> hiddenStates;
        int validEncoderFrames = 0;
    };

    struct DecodeResult {
        std::vector<std::int32_t> tokenIds;
        // True when decoding stopped at the budget rather than at end-of-sequence.
        bool hitCap = false;
    };

    // A half-open range of samples.
    struct SampleRange {
        std::int64_t start = 0;
        std::int64_t end = 0;
        bool operator==(const SampleRange&) const = default;
    };

    static constexpr platform::ml::MLComputeUnits defaultEncoderComputeUnits =
        platform::ml::MLComputeUnits::cpuAndNeuralEngine;
    static constexpr platform::ml::MLComputeUnits defaultDecoderComputeUnits =
        platform::ml::MLComputeUnits::cpuAndNeuralEngine;
    // Mel frames and encoder frames of one window.
    static constexpr int encoderMelFrames = 3500;
    static constexpr int encoderOutputFrames = 438;
    // The most cache slots a decoder may declare. A window of 35 s yields a
    // few hundred tokens at most (real decoders have about a hundred slots);
    // this keeps the sixteen caches of 8 x 128 values per slot within 256 MB
    // even in 32-bit floats.
    static constexpr std::int64_t maxCacheSlots = 4096;

    explicit CoherePipeline(std::unique_ptr<CohereMelSpectrogram> mel);
    ~CoherePipeline();
    CoherePipeline(const CoherePipeline&) = delete;
    CoherePipeline& operator=(const CoherePipeline&) = delete;

    // --- Loading ------------------------------------------------------------
    static LoadedModels loadModels(const std::filesystem::path& encoderDir, const std::filesystem::path& decoderDir,
                                   const std::filesystem::path& vocabDir, DecoderVariant decoderVariant,
                                   std::optional<platform::ml::MLComputeUnits> computeUnits = std::nullopt,
                                   std::optional<platform::ml::MLComputeUnits> encoderComputeUnits = std::nullopt,
                                   std::optional<platform::ml::MLComputeUnits> decoderComputeUnits = std::nullopt);
    // "cpu-only", "cpu-gpu", "all", "cpu-ane", else "unknown".
    static std::string_view describe(platform::ml::MLComputeUnits units);
    // The decoder's cache length; throws CohereAsrError (decodingFailed) for a
    // decoder that does not follow the cache-external contract.
    static std::int64_t inspectDecoderCache(const platform::ml::MLModel& decoder, DecoderVariant variant,
                                            const std::filesystem::path& path);
    static Vocabulary loadVocabulary(const std::filesystem::path& folder);
    // Pieces of the ids as text: specials 0...4 and control pieces skipped,
    // byte pieces gathered into UTF-8, word marks as spaces, blanks and tabs
    // trimmed.
    static std::string detokenize(std::span<const std::int32_t> ids, const Vocabulary& vocabulary);

    // --- One window ---------------------------------------------------------
    static EncoderOutput runEncoder(const Matrix<float>& mel, int validFrames, const platform::ml::MLModel& encoder);
    static int encoderValidFrames(int featureLength, int encoderSeqLen, int melFrames, int encoderFrames);
    static DecodeResult greedyDecode(const std::shared_ptr<platform::ml::MLMultiArray>& hiddenStates,
                                     int validEncoderFrames, CohereAsrConfig::Language language, int budget,
                                     const platform::ml::MLModel& decoder, std::int64_t cacheLength,
                                     platform::ml::MLMultiArrayDataType cacheDataType, int noRepeatNgram,
                                     float repetitionPenalty, bool usesStaticSelfMask);
    // The logit rules, against the ids fed so far.
    static void applyRepetitionPenalty(std::span<float> scores, std::span<const std::int32_t> history, float penalty);
    static void applyNoRepeatNgram(std::span<float> scores, std::span<const std::int32_t> history, int size);
    // The index of the largest score (the lowest among equals).
    static std::int32_t argmax(std::span<const float> scores);

    // --- Transcription ------------------------------------------------------
    // One window: audio past 35 s is not transcribed.
    TranscriptionResult transcribe(std::span<const float> audio, const LoadedModels& models,
                                   CohereAsrConfig::Language language, std::optional<int> maxNewTokens,
                                   float repetitionPenalty, int noRepeatNgram);
    // Audio of any length.
    TranscriptionResult transcribeLong(std::span<const float> audio, const LoadedModels& models,
                                       CohereAsrConfig::Language language, std::optional<int> maxNewTokens,
                                       float repetitionPenalty, int noRepeatNgram);
    // The pause-chunked path of transcribeLong.
    TranscriptionResult transcribeChunked(std::span<const float> audio, const LoadedModels& models,
                                          CohereAsrConfig::Language language, std::optional<int> maxNewTokens,
                                          float repetitionPenalty, int noRepeatNgram,
                                          std::chrono::steady_clock::time_point startTime);

    static std::vector<SampleRange> planPauseChunks(std::span<const float> audio, std::int64_t chunkSamples,
                                                    std::int64_t searchSamples, std::int64_t energyWindow);
    // The new window's ids `b` after the ids so far `a`: a run of at least
    // `minMatch` ids shared by the last `maxOverlap` of `a` and the first
    // `maxOverlap` of `b` that can be the audio both windows heard
    // (seamOverlapRun) is kept once, from `a`, whose ids after it go; without
    // one the two join whole.
    // With `heardInOverlap`, the ids the new window hears in the audio both
    // windows share: where `a` ends with them and `b` begins with them, `b`
    // goes on after them (heardOverlap), however few they are.
    static std::vector<std::int32_t> mergeOverlappingTokens(
        std::span<const std::int32_t> a, std::span<const std::int32_t> b, int maxOverlap, int minMatch,
        std::optional<std::span<const std::int32_t>> heardInOverlap = std::nullopt);
    // The window's token budget for a decoder of this cache length.
    static int tokenBudget(std::int64_t cacheLength, std::optional<int> maxNewTokens);

private:
    struct WindowResult {
        DecodeResult decoded;
        // The ids heard in the window's first `overlapSamples`, when asked.
        std::optional<std::vector<std::int32_t>> overlapIds;
        double encoderSeconds = 0;
        double decoderSeconds = 0;
    };

    WindowResult decodeWindow(std::span<const float> samples, const LoadedModels& models,
                              CohereAsrConfig::Language language, int budget, float repetitionPenalty,
                              int noRepeatNgram, std::int64_t overlapSamples = 0) const;
    TranscriptionResult transcribeChunkedLocked(std::span<const float> audio, const LoadedModels& models,
                                                CohereAsrConfig::Language language, std::optional<int> maxNewTokens,
                                                float repetitionPenalty, int noRepeatNgram,
                                                std::chrono::steady_clock::time_point startTime);
    TranscriptionResult transcribeOneWindow(std::span<const float> audio, const LoadedModels& models,
                                            CohereAsrConfig::Language language, std::optional<int> maxNewTokens,
                                            float repetitionPenalty, int noRepeatNgram,
                                            std::chrono::steady_clock::time_point startTime);

    std::unique_ptr<CohereMelSpectrogram> mel_;
    std::mutex mutex_;
};

}  // namespace sonvex
