#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace sonvex {

// The onset and offset probabilities of the hysteresis shared by
// segmentation and streaming.
struct VadThresholds {
    float onset = 0.0f;
    float offset = 0.0f;
};

// Settings of speech segmentation (and, in part, of streaming detection).
// Fields are plain values a caller may set one by one; make() and validate()
// check the ranges, and every operation that takes a configuration checks it
// again before using it.
struct VadSegmentationConfig {
    static constexpr double sampleRate = 16000.0;

    // Seconds; a shorter segment is dropped.
    double minSpeechDuration = 0.15;
    // Seconds of silence after speech before the segment closes.
    double minSilenceDuration = 0.75;
    // Seconds; a longer segment is split. +infinity switches splitting off.
    double maxSpeechDuration = 14.0;
    // Seconds added before and after every segment.
    double speechPadding = 0.1;
    // A silence is a preferred split point when its lowest probability is at
    // most this value.
    float silenceThresholdForSplit = 0.3f;
    // The offset threshold; derived from the onset when absent.
    std::optional<float> negativeThreshold;
    // Distance between the onset and offset thresholds.
    float negativeThresholdOffset = 0.15f;
    // Seconds; a silence inside a segment is a split candidate only when it
    // is longer than this.
    double minSilenceAtMaxSpeech = 0.098;
    // When no candidate passes silenceThresholdForSplit: true splits at the
    // longest candidate, false at the most recent one.
    bool useMaxPossibleSilenceAtMaxSpeech = true;

    static VadSegmentationConfig defaultConfig() { return {}; }

    // A checked configuration; throws std::invalid_argument naming the first
    // field outside its range.
    static VadSegmentationConfig make(double minSpeechDuration, double minSilenceDuration, double maxSpeechDuration,
                                      double speechPadding, float silenceThresholdForSplit,
                                      std::optional<float> negativeThreshold, float negativeThresholdOffset,
                                      double minSilenceAtMaxSpeech, bool useMaxPossibleSilenceAtMaxSpeech);

    // The name of the first field outside its range (NaN is outside every
    // range), or nothing.
    std::optional<std::string> invalidField() const noexcept;
    // Throws std::invalid_argument naming the first field outside its range.
    void validate() const;

    // negativeThreshold when present, otherwise baseThreshold minus
    // negativeThresholdOffset, raised to 0.01 when at most 0.01.
    float effectiveNegativeThreshold(float baseThreshold) const noexcept;
    // The onset and offset for a detector whose defaultThreshold is given.
    VadThresholds thresholds(float defaultThreshold) const noexcept;

    // Seconds as samples at 16 kHz, truncated toward zero and held within 0
    // and samplesLimit (NaN gives 0), so that no later sum overflows.
    static std::int64_t samples(double seconds) noexcept;
    static constexpr std::int64_t samplesLimit = std::int64_t{1} << 53;

    bool operator==(const VadSegmentationConfig&) const = default;
};

// A speech segment in seconds from the start of the signal.
struct VadSegment {
    double startTime = 0.0;
    double endTime = 0.0;

    double duration() const noexcept { return endTime - startTime; }
    // Truncated toward zero.
    std::int64_t startSample(int sampleRate = 16000) const noexcept;
    std::int64_t endSample(int sampleRate = 16000) const noexcept;
    std::int64_t sampleCount(int sampleRate = 16000) const noexcept {
        return endSample(sampleRate) - startSample(sampleRate);
    }

    bool operator==(const VadSegment&) const = default;
};

}  // namespace sonvex
