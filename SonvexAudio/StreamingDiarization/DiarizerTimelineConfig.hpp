#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace sonvex {

// How a segment's mean activity is computed from the probabilities of its
// active frames.
enum class DiarizerActivityType {
    // The probability itself.
    sigmoids,
    // The log-odds of the probability, clamped into [1e-6, 1 - 1e-6] first.
    logits,
};

// The activity of one active frame of probability p under `type`.
float evaluateActivity(DiarizerActivityType type, float p);

// seconds ÷ frameDurationSeconds rounded to the nearest frame, halves away
// from zero (2.5 → 3, −2.5 → −3), both in single precision. Throws
// DiarizerTimelineError naming `field` when the quotient is not finite or
// does not fit a 64-bit integer.
std::int64_t roundedFrameCount(float seconds, float frameDurationSeconds, const std::string& field);

// Settings of a diarizer timeline. The frame counts are the stored truth; the
// seconds views convert through the frame duration.
struct DiarizerTimelineConfig {
    // Largest magnitude accepted for a pad or minimum: far beyond any stream,
    // and small enough that the detector's frame arithmetic cannot overflow.
    static constexpr std::int64_t kMaxFrameSetting = std::int64_t{1} << 40;
    // Most speaker slots: far beyond any model, and small enough that a
    // frame of slots is always allocatable.
    static constexpr std::int64_t kMaxSpeakers = std::int64_t{1} << 20;

    // Frame initialiser: an absent slot count becomes 1 and an absent frame
    // duration 0.08 s; nothing else is checked until validate().
    explicit DiarizerTimelineConfig(std::optional<std::int64_t> numSpeakers = std::nullopt,
                                    std::optional<float> frameDurationSeconds = std::nullopt,
                                    float onsetThreshold = 0.5f, float offsetThreshold = 0.5f,
                                    std::int64_t onsetPadFrames = 0, std::int64_t offsetPadFrames = 0,
                                    std::int64_t minFramesOn = 0, std::int64_t minFramesOff = 0,
                                    DiarizerActivityType activityType = DiarizerActivityType::sigmoids,
                                    std::optional<std::int64_t> maxStoredFrames = std::nullopt,
                                    bool storeSegments = true);

    // Seconds initialiser: the frame duration default applies first, then the
    // pads and minimums are rounded to frames in the order onset pad, offset
    // pad, minimum on, minimum off. Throws DiarizerTimelineError naming the
    // first value whose quotient is not finite or does not fit.
    static DiarizerTimelineConfig fromSeconds(std::optional<std::int64_t> numSpeakers,
                                              std::optional<float> frameDurationSeconds, float onsetThreshold,
                                              float offsetThreshold, float onsetPadSeconds, float offsetPadSeconds,
                                              float minDurationOn, float minDurationOff,
                                              DiarizerActivityType activityType = DiarizerActivityType::sigmoids,
                                              std::optional<std::int64_t> maxStoredFrames = std::nullopt,
                                              bool storeSegments = true);

    // The given slots and frame duration, thresholds 0.5/0.5, no pads or
    // minimums, unlimited history, sigmoids, segments stored.
    static DiarizerTimelineConfig defaultConfig(std::int64_t numSpeakers, float frameDurationSeconds);
    // defaultConfig(4, 0.08), built once.
    static const DiarizerTimelineConfig& sortformerDefault();

    float onsetPadSeconds() const;
    float offsetPadSeconds() const;
    float minDurationOn() const;
    float minDurationOff() const;
    // Each setter rounds through roundedFrameCount and throws, changing
    // nothing, when the quotient is not finite or does not fit.
    void setOnsetPadSeconds(float seconds);
    void setOffsetPadSeconds(float seconds);
    void setMinDurationOn(float seconds);
    void setMinDurationOff(float seconds);

    // Throws DiarizerTimelineError naming the field when the timeline could
    // not work with this configuration: fewer than 1 or more than
    // kMaxSpeakers slots, a negative
    // maxStoredFrames, a pad or minimum beyond ±kMaxFrameSetting.
    void validate() const;

    std::int64_t numSpeakers;
    float frameDurationSeconds;
    float onsetThreshold;
    float offsetThreshold;
    std::int64_t onsetPadFrames;
    std::int64_t offsetPadFrames;
    std::int64_t minFramesOn;
    std::int64_t minFramesOff;
    // How many finalized frames of predictions the timeline keeps: absent
    // keeps all, 0 keeps none.
    std::optional<std::int64_t> maxStoredFrames;
    DiarizerActivityType activityType;
    bool storeSegments;
};

}  // namespace sonvex
