/*
 * One step of the streaming hysteresis, separate from the model. advance copies the caller's
 * state, installs the new model state and sample count, and emits at most one event. Speech opens
 * when the probability reaches the onset. It closes only after probabilities below the offset have
 * lasted minSilence samples since tempEndSample. eventTime converts event indices to rounded
 * seconds.
 */
#include "SonvexAudio/VoiceActivity/VadStream.hpp"

#include <algorithm>
#include <cmath>

namespace sonvex {

double VadStreamMachine::eventTime(std::int64_t sampleIndex, int timeResolution) {
    // 10^r stays finite and non-zero within the held range.
    const int places = std::clamp(timeResolution, minTimeResolution, maxTimeResolution);
    const double scale = std::pow(10.0, places);
    // Example: index 24000 at resolution 1 gives 1.5; at resolution 0 it gives 2.
    return std::round(static_cast<double>(sampleIndex) / 16000.0 * scale) / scale;
}

VadStreamResult VadStreamMachine::advance(const VadStreamState& state, VadState modelState, float probability,
                                          std::int64_t chunkLength, const VadSegmentationConfig& config,
                                          float defaultThreshold, bool returnSeconds, int timeResolution) {
    const std::int64_t current = state.processedSamples + chunkLength;
    const VadThresholds thresholds = config.thresholds(defaultThreshold);
    const std::int64_t padding = VadSegmentationConfig::samples(config.speechPadding);
    const std::int64_t minSilence = VadSegmentationConfig::samples(config.minSilenceDuration);

    VadStreamResult result;
    result.probability = probability;
    result.state = state;
    result.state.modelState = std::move(modelState);
    result.state.processedSamples = current;

    const auto event = [&](VadStreamEvent::Kind kind, std::int64_t sampleIndex) {
        // Padding before early speech could give a negative index, so the index is raised to 0.
        VadStreamEvent value{kind, std::max<std::int64_t>(sampleIndex, 0), std::nullopt};
        if (returnSeconds) value.time = eventTime(value.sampleIndex, timeResolution);
        result.event = value;
    };

    if (probability >= thresholds.onset) {
        // The start is the chunk's first sample minus padding: current 8192, padding 1600 and
        // chunk 4096 give 2496.
        if (!state.triggered) event(VadStreamEvent::Kind::speechStart, current - padding - chunkLength);
        result.state.triggered = true;
        // Speech discards any pending silence, so a later silence is timed afresh.
        result.state.tempEndSample.reset();
    } else if (probability < thresholds.offset && state.triggered) {
        // A probability between the thresholds, or NaN, changes nothing here. With minSilence
        // 12000 and 4096-sample chunks, a first silent chunk ending at 12288 sets tempEndSample;
        // the chunk ending at 24576 gives a gap of 12288, which closes speech at 12288+1600-4096 =
        // 9792.
        const std::int64_t silenceStart = state.tempEndSample.value_or(current);
        if (current - silenceStart < minSilence) {
            result.state.tempEndSample = silenceStart;
        } else {
            event(VadStreamEvent::Kind::speechEnd, silenceStart + padding - chunkLength);
            result.state.triggered = false;
            result.state.tempEndSample.reset();
        }
    }
    return result;
}

}  // namespace sonvex
