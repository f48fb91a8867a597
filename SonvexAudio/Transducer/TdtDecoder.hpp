#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <unordered_set>

#include "SonvexAudio/Core/ASR/ASRConfig.hpp"
#include "SonvexAudio/Core/Logging/AppLogger.hpp"
#include "SonvexAudio/Transducer/IdToPieceJson.hpp"
#include "SonvexAudio/Transducer/Language.hpp"
#include "SonvexAudio/Transducer/TdtHypothesis.hpp"
#include "SonvexAudio/Transducer/TdtModelInference.hpp"

namespace platform::ml {
class MLModel;
class MLMultiArray;
}  // namespace platform::ml

namespace sonvex {

// Punctuation tokens of the 8192-piece vocabularies, used at the end of a
// decode when the caller names none: ".", "?" and "!".
const std::unordered_set<int>& defaultPunctuationTokenIds();

// How many model predictions a decode made (for measurements).
struct TdtDecodeCounts {
    std::int64_t jointCalls = 0;
    std::int64_t predictionCalls = 0;
};

// The window-specific arguments of a decode, with their defaults.
struct TdtDecodeOptions {
    // First frame to decode when no override is given (frames of left
    // context already decoded).
    std::int64_t contextFrameAdjustment = 0;
    // The window reaches the end of the audio.
    bool isLastChunk = false;
    // Whether the tail flush runs; absent: isLastChunk decides.
    std::optional<bool> flushTail;
    // Added to every decode frame to give the recorded timestamps.
    std::int64_t globalFrameOffset = 0;
    // Script hint; absent: no filtering and no top-K request.
    std::optional<Language> language;
    const TokenVocabulary* vocabulary = nullptr;
    // Absent: defaultPunctuationTokenIds() at the end of the decode, and no
    // punctuation in the word-continuation test.
    const std::unordered_set<int>* punctuationTokenIds = nullptr;
    // Global frame from which tokens are recorded; earlier ones are suppressed.
    std::optional<std::int64_t> acceptanceBound;
    // First frame to decode, before every other rule.
    std::optional<std::int64_t> startFrameOverride;
    std::stop_token stopToken;
    // When given, receives the decode's prediction counts.
    TdtDecodeCounts* counts = nullptr;
};

// The greedy token-and-duration transducer decoder of every model version:
// at each step the joint picks a token and a duration for the current encoder
// frame; a blank advances time, a real token is recorded, fed to the
// prediction network, and time advances by its duration. It starts from and
// leaves behind the caller's TdtDecoderState, so consecutive windows continue
// one another. Built per window; one decode at a time per object.
struct TdtDecoderV3 {
    explicit TdtDecoderV3(ASRConfig config, TdtModelInference modelInference = {});

    // Decodes F = min(encoderFrameCount, encoderSequenceLength) frames.
    // Throws ASRError::processingFailed with the frame view's and the model
    // steps' messages, the runtime's errors, and platform::CancellationError
    // once the stop token is set. After a failure the state keeps what the
    // models already wrote into it; its last token and time jump are
    // unchanged.
    TdtHypothesis decodeWithTimings(const std::shared_ptr<platform::ml::MLMultiArray>& encoderOutput,
                                    std::int64_t encoderSequenceLength, std::int64_t encoderFrameCount,
                                    const platform::ml::MLModel& decoderModel, const platform::ml::MLModel& jointModel,
                                    TdtDecoderState& decoderState, const TdtDecodeOptions& options = {}) const;

    // The confidence of a joint probability: min(p, 1), 0 when not finite or negative.
    static float confidence(float probability);

    AppLogger logger{AppLogger::defaultSubsystem(), "TDT"};
    ASRConfig config;
    TdtModelInference modelInference;
};

// The configuration of the versions whose blank id is 1024; decoding goes
// through TdtDecoderV3 on it.
struct TdtDecoderV2 {
    // The configuration with blank id 1024: unchanged when it already is,
    // otherwise rebuilt through ASRConfig's constructor (so its floors apply).
    explicit TdtDecoderV2(const ASRConfig& config);

    ASRConfig config;
};

}  // namespace sonvex
