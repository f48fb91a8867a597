/*
 * Holds and checks the settings of a diarizer timeline. Pads and minimums are stored as frame
 * counts, and the seconds factory and setters convert through the frame duration with
 * roundedFrameCount. The constructor only fills the two defaults, and validate() is a separate
 * step that enforces the bounds, so a config is unchecked until it is called. evaluateActivity
 * maps one frame probability to its activity value under the chosen type.
 */
#include "SonvexAudio/StreamingDiarization/DiarizerTimelineConfig.hpp"

#include "SonvexAudio/StreamingDiarization/DiarizerTimelineError.hpp"

#include <cmath>

namespace sonvex {
namespace {

// The constructor uses this when no frame duration is given.
constexpr float kDefaultFrameDuration = 0.08f;
// Clamp bounds for the logit path keep q / (1 - q) strictly between 0 and infinity, so the log
// stays finite.
constexpr float kLogitFloor = 0.000001f;
constexpr float kLogitCeiling = 0.999999f;

// The range is symmetric, so negative counts inside it pass: -3 is accepted, and 2^40 + 1 throws
// with the field name.
void checkFrameSetting(std::int64_t value, const char* field) {
    if (value > DiarizerTimelineConfig::kMaxFrameSetting || value < -DiarizerTimelineConfig::kMaxFrameSetting) {
        throw DiarizerTimelineError::invalidValue(field, "must lie within ±" +
                                                             std::to_string(DiarizerTimelineConfig::kMaxFrameSetting) +
                                                             " frames (got " + std::to_string(value) + ")");
    }
}

}  // namespace

float evaluateActivity(DiarizerActivityType type, float p) {
    // Sigmoid mode applies no clamp, so a value outside [0, 1] is returned as is.
    if (type == DiarizerActivityType::sigmoids) return p;
    // NaN passes both comparisons untouched.
    float q = p;
    // With p = 0 the clamp gives log(1e-6 / 0.999999), about -13.8, where log(0) would be negative
    // infinity; p = 1 would divide by zero.
    if (q <= kLogitFloor) q = kLogitFloor;
    if (q > kLogitCeiling) q = kLogitCeiling;
    return std::log(q / (1.0f - q));
}

std::int64_t roundedFrameCount(float seconds, float frameDurationSeconds, const std::string& field) {
    // A zero frame duration gives an infinite quotient, or NaN for 0 / 0, and both fail the
    // finiteness test below.
    const float quotient = seconds / frameDurationSeconds;
    // 2^63 is exact in single precision; every float below it fits.
    constexpr float kLimit = 9223372036854775808.0f;
    // Rounding comes before the range test, so the test sees the value that is actually cast:
    // 0.625 s at 0.25 s frames is 2.5, which rounds to 3.
    const float rounded = std::round(quotient);
    // -2^63 is INT64_MIN but 2^63 exceeds INT64_MAX, hence >= above and strict < below; this keeps
    // the cast defined.
    if (!std::isfinite(rounded) || rounded >= kLimit || rounded < -kLimit) {
        throw DiarizerTimelineError::invalidValue(field, "the frame count " + std::to_string(seconds) + " s ÷ " +
                                                             std::to_string(frameDurationSeconds) +
                                                             " s is not a finite 64-bit integer");
    }
    return static_cast<std::int64_t>(rounded);
}

// Stores every argument unchecked, and maxStoredFrames stays optional so that absence still means
// that all frames are kept.
DiarizerTimelineConfig::DiarizerTimelineConfig(std::optional<std::int64_t> numSpeakers_,
                                               std::optional<float> frameDurationSeconds_, float onsetThreshold_,
                                               float offsetThreshold_, std::int64_t onsetPadFrames_,
                                               std::int64_t offsetPadFrames_, std::int64_t minFramesOn_,
                                               std::int64_t minFramesOff_, DiarizerActivityType activityType_,
                                               std::optional<std::int64_t> maxStoredFrames_, bool storeSegments_)
    : numSpeakers(numSpeakers_.value_or(1)),
      frameDurationSeconds(frameDurationSeconds_.value_or(kDefaultFrameDuration)),
      onsetThreshold(onsetThreshold_),
      offsetThreshold(offsetThreshold_),
      onsetPadFrames(onsetPadFrames_),
      offsetPadFrames(offsetPadFrames_),
      minFramesOn(minFramesOn_),
      minFramesOff(minFramesOff_),
      maxStoredFrames(maxStoredFrames_),
      activityType(activityType_),
      storeSegments(storeSegments_) {}

DiarizerTimelineConfig DiarizerTimelineConfig::fromSeconds(
    std::optional<std::int64_t> numSpeakers, std::optional<float> frameDurationSeconds, float onsetThreshold,
    float offsetThreshold, float onsetPadSeconds, float offsetPadSeconds, float minDurationOn, float minDurationOff,
    DiarizerActivityType activityType, std::optional<std::int64_t> maxStoredFrames, bool storeSegments) {
    // It is built with zero frame counts first so that the frame duration default is settled
    // before the setters divide by it; if any setter throws, no config is returned.
    DiarizerTimelineConfig config(numSpeakers, frameDurationSeconds, onsetThreshold, offsetThreshold, 0, 0, 0, 0,
                                  activityType, maxStoredFrames, storeSegments);
    config.setOnsetPadSeconds(onsetPadSeconds);
    config.setOffsetPadSeconds(offsetPadSeconds);
    config.setMinDurationOn(minDurationOn);
    config.setMinDurationOff(minDurationOff);
    return config;
}

DiarizerTimelineConfig DiarizerTimelineConfig::defaultConfig(std::int64_t numSpeakers, float frameDurationSeconds) {
    return DiarizerTimelineConfig(numSpeakers, frameDurationSeconds);
}

// A function-local static is built once, on the first call, with initialisation that C++ makes
// thread-safe, and every caller shares that one const instance.
const DiarizerTimelineConfig& DiarizerTimelineConfig::sortformerDefault() {
    static const DiarizerTimelineConfig config = defaultConfig(4, 0.08f);
    return config;
}

// The views multiply back by the frame duration, so a value set in seconds reads back snapped to
// whole frames: 0.625 s at 0.25 s frames reads back as 0.75 s.
float DiarizerTimelineConfig::onsetPadSeconds() const {
    return static_cast<float>(onsetPadFrames) * frameDurationSeconds;
}
float DiarizerTimelineConfig::offsetPadSeconds() const {
    return static_cast<float>(offsetPadFrames) * frameDurationSeconds;
}
float DiarizerTimelineConfig::minDurationOn() const { return static_cast<float>(minFramesOn) * frameDurationSeconds; }
float DiarizerTimelineConfig::minDurationOff() const { return static_cast<float>(minFramesOff) * frameDurationSeconds; }

// Setters divide by the current frame duration; changing frameDurationSeconds afterwards leaves
// the stored counts alone and shifts every seconds view.
void DiarizerTimelineConfig::setOnsetPadSeconds(float seconds) {
    onsetPadFrames = roundedFrameCount(seconds, frameDurationSeconds, "onsetPadSeconds");
}
void DiarizerTimelineConfig::setOffsetPadSeconds(float seconds) {
    offsetPadFrames = roundedFrameCount(seconds, frameDurationSeconds, "offsetPadSeconds");
}
void DiarizerTimelineConfig::setMinDurationOn(float seconds) {
    minFramesOn = roundedFrameCount(seconds, frameDurationSeconds, "minDurationOn");
}
void DiarizerTimelineConfig::setMinDurationOff(float seconds) {
    minFramesOff = roundedFrameCount(seconds, frameDurationSeconds, "minDurationOff");
}

// The checks run in a fixed order and the first failure throws, so only one field is reported.
// Thresholds and the frame duration are not checked here.
void DiarizerTimelineConfig::validate() const {
    if (numSpeakers < 1) {
        throw DiarizerTimelineError::invalidValue("numSpeakers",
                                                  "must be at least 1 (got " + std::to_string(numSpeakers) + ")");
    }
    if (numSpeakers > kMaxSpeakers) {
        throw DiarizerTimelineError::invalidValue("numSpeakers", "must be at most " + std::to_string(kMaxSpeakers) +
                                                                     " (got " + std::to_string(numSpeakers) + ")");
    }
    // An absent value skips this check, and 0 passes.
    if (maxStoredFrames && *maxStoredFrames < 0) {
        throw DiarizerTimelineError::invalidValue(
            "maxStoredFrames", "must not be negative (got " + std::to_string(*maxStoredFrames) + ")");
    }
    checkFrameSetting(onsetPadFrames, "onsetPadFrames");
    checkFrameSetting(offsetPadFrames, "offsetPadFrames");
    checkFrameSetting(minFramesOn, "minFramesOn");
    checkFrameSetting(minFramesOff, "minFramesOff");
}

}  // namespace sonvex
