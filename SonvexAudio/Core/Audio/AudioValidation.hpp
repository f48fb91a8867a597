#pragma once

#include <cmath>
#include <cstddef>
#include <ranges>
#include <span>
#include <vector>

#include "SonvexAudio/Core/Diarization/AudioValidationResult.hpp"

namespace sonvex {

/// Quick checks the chunked diarizer runs before it works on 16 kHz audio or
/// trusts a speaker embedding. Both depend only on their arguments and never fail.
struct AudioValidation {
    static constexpr float sampleRate = 16000.0f;
    static constexpr float minimumDurationSeconds = 1.0f;
    static constexpr float minimumRms = 0.01f;
    static constexpr float minimumEmbeddingMagnitude = 0.1f;

    /// Long enough (1 s) and loud enough (RMS 0.01) to diarize; the issues
    /// come in the order the checks run.
    template <std::ranges::input_range Samples>
    AudioValidationResult validateAudio(const Samples& samples) const {
        std::size_t count = 0;
        float sumOfSquares = 0.0f;
        for (const auto& sample : samples) {
            const auto x = static_cast<float>(sample);
            sumOfSquares += x * x;
            ++count;
        }
        return verdict(count, sumOfSquares);
    }

    /// Usable when not empty, every value finite and the Euclidean magnitude above 0.1.
    bool validateEmbedding(std::span<const float> embedding) const;

private:
    static AudioValidationResult verdict(std::size_t count, float sumOfSquares);
};

}  // namespace sonvex
