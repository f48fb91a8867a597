/*
 * Converts the sliding-window settings from seconds to sample counts at sampleRate, offers preset
 * and derived configs, checks a config, and builds the recogniser's ASRConfig from it. Every count
 * goes through samplesOf, which truncates and saturates instead of overflowing. validate checks
 * range and finiteness first, so its later checks work on counts that are not clamped.
 */
#include "SonvexAudio/StreamingRecognition/SlidingWindowAsrConfig.hpp"

#include <cmath>
#include <limits>
#include <string>

#include "Platform/Json/FloatFormat.hpp"
#include "SonvexAudio/StreamingRecognition/SlidingWindowAsrError.hpp"

namespace sonvex {

namespace {

// 2^63 as a double: the first product past the 64-bit range.
constexpr double integerLimit = 9223372036854775808.0;

// True only for a finite product strictly between -2^63 and 2^63, where samplesOf converts without
// clamping.
bool fitsSamples(double seconds) {
    const double product = seconds * static_cast<double>(SlidingWindowAsrConfig::sampleRate);
    return std::isfinite(product) && product > -integerLimit && product < integerLimit;
}

// Truncates toward zero and saturates: NaN gives 0, and products past either end of the 64-bit
// range give min or max. At the 16 kHz the messages name, 0.25 s gives 4000 and 0.00005 s gives 0.
std::int64_t samplesOf(double seconds) {
    const double product = seconds * static_cast<double>(SlidingWindowAsrConfig::sampleRate);
    if (std::isnan(product)) return 0;
    if (product <= -integerLimit) return std::numeric_limits<std::int64_t>::min();
    if (product >= integerLimit) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(product);
}

}  // namespace

SlidingWindowAsrConfig SlidingWindowAsrConfig::defaultConfig() { return {}; }

SlidingWindowAsrConfig SlidingWindowAsrConfig::streaming() {
    // Starts from the defaults and changes only the hypothesis chunk and the confirmation
    // threshold.
    SlidingWindowAsrConfig config;
    config.hypothesisChunkSeconds = 1.0;
    config.confirmationThreshold = 0.8;
    return config;
}

SlidingWindowAsrConfig SlidingWindowAsrConfig::custom(double chunkDuration, double confirmationThreshold) {
    SlidingWindowAsrConfig config;
    config.chunkSeconds = chunkDuration;
    const double half = chunkDuration * 0.5;
    // Half the chunk, capped at 1 s: chunkDuration 1.5 gives 0.75 and 4.0 gives 1.0; NaN is caught
    // first because std::min(NaN, 1.0) would return NaN.
    config.hypothesisChunkSeconds = std::isnan(half) ? 1.0 : std::min(half, 1.0);
    config.confirmationThreshold = confirmationThreshold;
    return config;
}

SlidingWindowAsrConfig SlidingWindowAsrConfig::applying(const TdtConfig& config) const {
    // Returns a modified copy; the config it is called on stays as it was.
    SlidingWindowAsrConfig copy = *this;
    copy.tdtConfig = config;
    return copy;
}

SlidingWindowAsrConfig SlidingWindowAsrConfig::applying(std::optional<Language> newLanguage) const {
    SlidingWindowAsrConfig copy = *this;
    copy.language = newLanguage;
    return copy;
}

std::int64_t SlidingWindowAsrConfig::chunkSamples() const { return samplesOf(chunkSeconds); }
std::int64_t SlidingWindowAsrConfig::leftContextSamples() const { return samplesOf(leftContextSeconds); }
std::int64_t SlidingWindowAsrConfig::rightContextSamples() const { return samplesOf(rightContextSeconds); }

std::int64_t SlidingWindowAsrConfig::windowSamples() const {
    // Each part may already be saturated at a 64-bit limit, so the sum is formed in 128 bits and
    // clamped rather than wrapping.
    const __int128 sum = static_cast<__int128>(leftContextSamples()) + chunkSamples() + rightContextSamples();
    if (sum > std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
    if (sum < std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(sum);
}

void SlidingWindowAsrConfig::validate() const {
    // The checks run in this order, and the first failure throws
    // SlidingWindowAsrError::invalidConfiguration.
    const std::pair<const char*, double> windowParts[] = {{"chunkSeconds", chunkSeconds},
                                                          {"leftContextSeconds", leftContextSeconds},
                                                          {"rightContextSeconds", rightContextSeconds}};
    for (const auto& [name, seconds] : windowParts) {
        if (!fitsSamples(seconds)) {
            throw SlidingWindowAsrError::invalidConfiguration(
                std::string(name) + " = " + platform::formatDouble(seconds) +
                "s is not a finite number of samples within the integer range at 16 kHz");
        }
    }
    const std::pair<const char*, double> otherSeconds[] = {{"hypothesisChunkSeconds", hypothesisChunkSeconds},
                                                           {"minContextForConfirmation", minContextForConfirmation}};
    for (const auto& [name, seconds] : otherSeconds) {
        if (!std::isfinite(seconds)) {
            throw SlidingWindowAsrError::invalidConfiguration(std::string(name) + " = " +
                                                              platform::formatDouble(seconds) + "s is not finite");
        }
    }
    // A negative context lowers this sum, so it passes here and is rejected only by the last
    // check.
    const std::int64_t window = windowSamples();
    if (window > maxWindowSamples) {
        throw SlidingWindowAsrError::invalidConfiguration(
            "leftContextSeconds + chunkSeconds + rightContextSeconds = " +
            platform::formatDouble(leftContextSeconds + chunkSeconds + rightContextSeconds) + "s (" +
            std::to_string(window) + " samples) exceeds the model's maximum input of 15.0s (240000 samples at 16 kHz)");
    }
    // A chunk too short to hold one whole sample truncates to 0 and is rejected, since the windows
    // could never advance.
    if (chunkSamples() < 1) {
        throw SlidingWindowAsrError::invalidConfiguration("chunkSeconds = " + platform::formatDouble(chunkSeconds) +
                                                          "s gives a chunk of " + std::to_string(chunkSamples()) +
                                                          " samples; the windows need at least 1 sample to advance");
    }
    const std::pair<const char*, double> contexts[] = {{"leftContextSeconds", leftContextSeconds},
                                                       {"rightContextSeconds", rightContextSeconds}};
    for (const auto& [name, seconds] : contexts) {
        // Checked on the truncated count, so a context above -1 sample, e.g. -0.00005 s (-0.8
        // samples), becomes 0 and passes.
        if (samplesOf(seconds) < 0) {
            throw SlidingWindowAsrError::invalidConfiguration(std::string(name) + " = " +
                                                              platform::formatDouble(seconds) +
                                                              "s is negative; a context holds 0 samples or more");
        }
    }
}

ASRConfig SlidingWindowAsrConfig::asrConfig() const {
    // Only the sample rate and TDT settings come from this config, with TdtConfig::defaultConfig()
    // when none was applied; every other field has the same value for every config.
    return ASRConfig({.sampleRate = static_cast<int>(sampleRate),
                      .tdtConfig = tdtConfig.value_or(TdtConfig::defaultConfig()),
                      .encoderHiddenSize = 1024,
                      .parallelChunkConcurrency = 4,
                      .streamingEnabled = true,
                      .streamingThreshold = 480000,
                      .melChunkContext = std::nullopt,
                      .dualDecodeArbitration = false,
                      .seamGapRepair = true,
                      .seamGapRepairMinGapSeconds = 0.5,
                      .seamTimingRealignment = true,
                      .resamplerQuality = AudioConverter::ResamplerQuality::balanced});
}

}  // namespace sonvex
