/*
 * Turns the sample count and sum of squares that validateAudio gathers into a verdict, and accepts
 * a speaker embedding only when it is non-empty, finite and large enough.
 */
#include "SonvexAudio/Core/Audio/AudioValidation.hpp"

namespace sonvex {

AudioValidationResult AudioValidation::verdict(std::size_t count, float sumOfSquares) {
    AudioValidationResult result;
    // Duration assumes 16 kHz: 8000 samples give 0.5 s and trip the one-second check.
    result.durationSeconds = static_cast<float>(count) / sampleRate;
    if (result.durationSeconds < minimumDurationSeconds) {
        result.issues.emplace_back("Audio too short (minimum 1 second)");
    }
    if (count == 0) {
        result.issues.emplace_back("No audio data");
    }
    // An empty input counts as silent, so it collects all three issues and the square root never
    // divides by zero.
    const float rms = count == 0 ? 0.0f : std::sqrt(sumOfSquares / static_cast<float>(count));
    if (rms < minimumRms) {
        result.issues.emplace_back("Audio too quiet or silent");
        result.isValid = false;
    } else {
        result.isValid = result.issues.empty();
    }
    return result;
}

bool AudioValidation::validateEmbedding(std::span<const float> embedding) const {
    if (embedding.empty()) {
        return false;
    }
    float sumOfSquares = 0.0f;
    for (float value : embedding) {
        if (!std::isfinite(value)) {
            return false;
        }
        sumOfSquares += value * value;
    }
    return std::sqrt(sumOfSquares) > minimumEmbeddingMagnitude;
}

}  // namespace sonvex
