/*
 * Range checks and seconds-to-samples conversions behind VadSegmentationConfig and VadSegment.
 * invalidField tests the fields in declaration order and returns the first failing name; validate
 * and make turn that name into std::invalid_argument. thresholds derives the hysteresis onset and
 * offset either from an explicit negativeThreshold or from the detector's default threshold.
 * Configuration durations become samples held within 0 and samplesLimit, while segment times are
 * truncated with their sign kept.
 */
#include "SonvexAudio/VoiceActivity/VadSegmentationConfig.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace sonvex {
namespace {

bool atLeastZero(double value) { return value >= 0.0; }  // false for NaN
// NaN fails both comparisons, so it is never in range.
bool unitRange(double value) { return value >= 0.0 && value <= 1.0; }

// Seconds times a rate, truncated and held within 0 and samplesLimit.
std::int64_t clampedProduct(double seconds, double rate) noexcept {
    // Example: 0.75 s gives 12000 samples; -0.5 s gives -8000, which the next line turns into 0.
    const double product = std::trunc(seconds * rate);
    if (!(product > 0.0)) return 0;  // also NaN
    const auto limit = static_cast<double>(VadSegmentationConfig::samplesLimit);
    // An infinite maxSpeechDuration lands here and becomes samplesLimit, 2^53, below which every
    // integer is exact as a double.
    return product >= limit ? VadSegmentationConfig::samplesLimit : static_cast<std::int64_t>(product);
}

// Seconds times a rate truncated toward zero; NaN gives 0 and values past
// the integer range are held at its ends.
std::int64_t truncatedSamples(double seconds, int sampleRate) noexcept {
    const double product = std::trunc(seconds * sampleRate);
    if (std::isnan(product)) return 0;
    // Clamping before the cast matters because converting a double outside the int64 range is
    // undefined; ±9e18 lies inside it, and infinities become those ends.
    return static_cast<std::int64_t>(std::clamp(product, -9.0e18, 9.0e18));
}

}  // namespace

VadSegmentationConfig VadSegmentationConfig::make(double minSpeechDuration, double minSilenceDuration,
                                                  double maxSpeechDuration, double speechPadding,
                                                  float silenceThresholdForSplit,
                                                  std::optional<float> negativeThreshold, float negativeThresholdOffset,
                                                  double minSilenceAtMaxSpeech, bool useMaxPossibleSilenceAtMaxSpeech) {
    VadSegmentationConfig config{minSpeechDuration,       minSilenceDuration,       maxSpeechDuration,
                                 speechPadding,           silenceThresholdForSplit, negativeThreshold,
                                 negativeThresholdOffset, minSilenceAtMaxSpeech,    useMaxPossibleSilenceAtMaxSpeech};
    config.validate();
    return config;
}

std::optional<std::string> VadSegmentationConfig::invalidField() const noexcept {
    if (!atLeastZero(minSpeechDuration)) return "minSpeechDuration";
    if (!atLeastZero(minSilenceDuration)) return "minSilenceDuration";
    // Strictly positive: zero and NaN fail, while +infinity passes and switches splitting off.
    if (!(maxSpeechDuration > 0.0)) return "maxSpeechDuration";
    if (!atLeastZero(speechPadding)) return "speechPadding";
    if (!unitRange(silenceThresholdForSplit)) return "silenceThresholdForSplit";
    // An absent negativeThreshold is not checked.
    if (negativeThreshold && !unitRange(*negativeThreshold)) return "negativeThreshold";
    if (!atLeastZero(negativeThresholdOffset)) return "negativeThresholdOffset";
    if (!atLeastZero(minSilenceAtMaxSpeech)) return "minSilenceAtMaxSpeech";
    return std::nullopt;
}

void VadSegmentationConfig::validate() const {
    if (const auto field = invalidField())
        throw std::invalid_argument("VadSegmentationConfig." + *field + " is out of range");
}

float VadSegmentationConfig::effectiveNegativeThreshold(float baseThreshold) const noexcept {
    if (negativeThreshold) return *negativeThreshold;
    const float derived = baseThreshold - negativeThresholdOffset;
    // Example: base 0.5 with offset 0.15 gives 0.35; base 0.1 gives -0.05, raised to 0.01.
    return derived <= 0.01f ? 0.01f : derived;
}

VadThresholds VadSegmentationConfig::thresholds(float defaultThreshold) const noexcept {
    if (negativeThreshold) {
        // With an explicit offset threshold, the onset sits one offset distance above it and
        // ignores defaultThreshold: 0.9 and 0.15 give 1.05, capped at 1.0.
        const float onset = *negativeThreshold + negativeThresholdOffset;
        return {onset > 1.0f ? 1.0f : onset, *negativeThreshold};
    }
    // Example: defaultThreshold 0.5 gives onset 0.5 and offset 0.35.
    return {defaultThreshold, effectiveNegativeThreshold(defaultThreshold)};
}

std::int64_t VadSegmentationConfig::samples(double seconds) noexcept { return clampedProduct(seconds, sampleRate); }

std::int64_t VadSegment::startSample(int sampleRate) const noexcept { return truncatedSamples(startTime, sampleRate); }

std::int64_t VadSegment::endSample(int sampleRate) const noexcept { return truncatedSamples(endTime, sampleRate); }

}  // namespace sonvex
