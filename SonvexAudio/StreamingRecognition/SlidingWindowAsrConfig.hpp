#pragma once

#include <cstdint>
#include <optional>

#include "SonvexAudio/Core/ASR/ASRConfig.hpp"
#include "SonvexAudio/Core/ASR/TdtConfig.hpp"
#include "SonvexAudio/Transducer/Language.hpp"

namespace sonvex {

// Settings of the sliding-window recogniser: how long its windows are (left
// context + chunk + right context), when a window may confirm text, and the
// decoding settings and language handed to the batch recogniser.
struct SlidingWindowAsrConfig {
    // New audio each window covers; windows start this far apart.
    double chunkSeconds = 11.0;
    // Carried with the configuration; the recogniser does not read it.
    double hypothesisChunkSeconds = 2.0;
    // Context before the chunk.
    double leftContextSeconds = 2.0;
    // Look-ahead after the chunk; a window waits for it.
    double rightContextSeconds = 2.0;
    // Audio the job must have received before a window may confirm text.
    double minContextForConfirmation = 10.0;
    // Window confidence a window needs to confirm text.
    double confirmationThreshold = 0.85;
    // Absent: the default decoder settings.
    std::optional<TdtConfig> tdtConfig{};
    // Handed to every window's decode.
    std::optional<Language> language{};

    static constexpr std::int64_t sampleRate = 16000;
    // The most the model takes in one window (15 s).
    static constexpr std::int64_t maxWindowSamples = 240000;

    static SlidingWindowAsrConfig defaultConfig();
    static SlidingWindowAsrConfig streaming();
    // A chunk of `chunkDuration` seconds with 2 s of context on each side.
    static SlidingWindowAsrConfig custom(double chunkDuration, double confirmationThreshold);

    SlidingWindowAsrConfig applying(const TdtConfig& config) const;
    SlidingWindowAsrConfig applying(std::optional<Language> newLanguage) const;

    // The three parts in samples, each product with 16000 truncated toward
    // zero (saturated at the integer range for values validate() refuses).
    std::int64_t chunkSamples() const;
    std::int64_t leftContextSamples() const;
    std::int64_t rightContextSamples() const;
    std::int64_t windowSamples() const;

    // Throws SlidingWindowAsrError::invalidConfiguration for a window longer
    // than the model takes, a second value that is not finite or whose
    // samples leave the integer range, a chunk below one sample or a
    // negative context.
    void validate() const;

    // The batch recogniser's settings.
    ASRConfig asrConfig() const;

    bool operator==(const SlidingWindowAsrConfig&) const = default;
};

}  // namespace sonvex
