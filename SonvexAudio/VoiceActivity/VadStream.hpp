#pragma once

#include <cstdint>
#include <optional>

#include "SonvexAudio/VoiceActivity/VadSegmentationConfig.hpp"
#include "SonvexAudio/VoiceActivity/VadState.hpp"

namespace sonvex {

// A live stream's state, kept by the caller and passed with every chunk.
struct VadStreamState {
    // The model state to pass with the next chunk.
    VadState modelState = VadState::initial();
    // Speech is open.
    bool triggered = false;
    // While speech is open: where the current silence was first seen.
    std::optional<std::int64_t> tempEndSample;
    // Samples given so far (the sum of the chunks' own lengths).
    std::int64_t processedSamples = 0;

    static VadStreamState initial() { return {}; }

    bool operator==(const VadStreamState&) const = default;
};

struct VadStreamEvent {
    enum class Kind { speechStart, speechEnd };

    Kind kind = Kind::speechStart;
    // Samples from the start of the stream, never negative.
    std::int64_t sampleIndex = 0;
    // Seconds, when the caller asked for them.
    std::optional<double> time;

    bool isStart() const noexcept { return kind == Kind::speechStart; }
    bool isEnd() const noexcept { return kind == Kind::speechEnd; }

    bool operator==(const VadStreamEvent&) const = default;
};

struct VadStreamResult {
    VadStreamState state;
    std::optional<VadStreamEvent> event;
    float probability = 0.0f;
};

// The streaming state machine, apart from the model: onset and offset
// thresholds, a minimum silence before speech ends, and events placed one
// padding around the speech.
struct VadStreamMachine {
    // Decimal places of an event's time are held within these.
    static constexpr int minTimeResolution = -15;
    static constexpr int maxTimeResolution = 15;

    // The next state and event after a chunk of `chunkLength` samples whose
    // probability is `probability` and whose step left `modelState`. The
    // configuration must be valid.
    static VadStreamResult advance(const VadStreamState& state, VadState modelState, float probability,
                                   std::int64_t chunkLength, const VadSegmentationConfig& config,
                                   float defaultThreshold, bool returnSeconds, int timeResolution);

    // sampleIndex / 16000 rounded to `timeResolution` decimal places (halves
    // away from zero).
    static double eventTime(std::int64_t sampleIndex, int timeResolution);
};

}  // namespace sonvex
