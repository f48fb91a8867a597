#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "SonvexAudio/Core/Logging/AppLogger.hpp"
#include "SonvexAudio/OtherRecognition/SenseVoiceModels.hpp"
#include "SonvexAudio/OtherRecognition/SenseVoiceTagScoring.hpp"

namespace platform::ml {
class MLModel;
class MLMultiArray;
}  // namespace platform::ml

namespace sonvex {

// What one SenseVoice transcription gives.
struct SenseVoiceTranscription {
    // The decoded text without any tag token, trimmed.
    std::string text;
    // The first tag of a known language ("zh", "en", "yue", "ja", "ko",
    // "nospeech"), else the first tag; none without tags.
    std::optional<std::string> language;
    // Every tag name of the decoded text, in text order, repeats included.
    std::vector<std::string> tags;
    SenseVoiceTagScores scores;

    // The most probable emotion and event, when scored.
    std::optional<SenseVoiceTagScore> emotion() const;
    std::optional<SenseVoiceTagScore> event() const;

    bool operator==(const SenseVoiceTranscription&) const = default;
};

// The SenseVoice recogniser: 16 kHz mono audio to text with its language,
// emotion and event tags in one pass of a CTC encoder that also takes a
// language and a text-normalisation query value. Input past the encoder's
// longest frame count is cut with a warning.
//
// Calls run one at a time (callers wait); nothing carries over from one call
// to the next, and a failed call leaves the manager usable. Errors:
// ASRError::invalidAudioData for audio holding a NaN, an infinity or a
// sample past kMaximumSampleMagnitude (before any model runs),
// ASRError::processingFailed for an output that is missing or does not hold
// what is read (the message names it) and, before anything runs, for a
// record without one of its models ("No model: " and its role), the runtime's and the audio
// converter's errors unchanged.
class SenseVoiceManager {
public:
    SenseVoiceManager(SenseVoiceModels models, std::int32_t language = SenseVoiceConfig::defaultLanguage,
                      std::int32_t textNorm = SenseVoiceConfig::defaultTextNorm);

    // SenseVoiceModels::downloadAndLoad, wrapped in a manager with the
    // default query values.
    static std::unique_ptr<SenseVoiceManager> load(
        SenseVoiceEncoderPrecision precision = SenseVoiceEncoderPrecision::fp16,
        const ProgressHandler& progressHandler = {}, std::stop_token stopToken = {});

    const SenseVoiceModels& models() const noexcept { return models_; }
    std::int32_t language() const noexcept { return language_; }
    std::int32_t textNorm() const noexcept { return textNorm_; }
    const SenseVoiceTagScoring::Candidates& tagCandidates() const noexcept { return tagCandidates_; }
    // The frame counts the encoder's "speech" input accepts, ascending.
    const std::vector<std::int64_t>& encoderFrameCounts() const noexcept { return encoderFrameCounts_; }

    std::string transcribe(std::span<const float> audio);
    std::string transcribe(const std::filesystem::path& audioURL);
    SenseVoiceTranscription transcribeDetailed(std::span<const float> audio);

    // The steps of a transcription, in order.
    std::shared_ptr<platform::ml::MLMultiArray> runPreprocessor(std::span<const float> audio) const;
    // "ctc_logits" and the number of rows that belong to real input.
    std::pair<std::shared_ptr<platform::ml::MLMultiArray>, std::int64_t> runEncoder(
        const platform::ml::MLMultiArray& features) const;
    // Greedy CTC over the valid rows: the raw text, tag tokens included.
    // Logits below rank 3 are refused (processingFailed naming them).
    std::string decodeText(const platform::ml::MLMultiArray& logits, std::int64_t validFrames) const;

    // The decoded text split into its tags, the language they name and the
    // text without them (scores left empty).
    static SenseVoiceTranscription splitTags(const std::string& decoded);
    // The tag probabilities of the first rows of the valid ones: empty
    // below three rows.
    static SenseVoiceTagScores scoreTags(const platform::ml::MLMultiArray& logits, std::int64_t validFrames,
                                         const SenseVoiceTagScoring::Candidates& candidates);

    // The "speech" frame counts an encoder declares: its enumerated shapes or
    // its one fixed shape, else the default buckets.
    static std::vector<std::int64_t> readEncoderFrameCounts(const platform::ml::MLModel& encoder);

private:
    SenseVoiceTranscription transcribeLocked(std::span<const float> audio) const;

    SenseVoiceModels models_;
    std::int32_t language_;
    std::int32_t textNorm_;
    SenseVoiceTagScoring::Candidates tagCandidates_;
    std::vector<std::int64_t> encoderFrameCounts_;
    AppLogger logger_{"SenseVoiceManager"};
    std::mutex lock_;
};

}  // namespace sonvex
