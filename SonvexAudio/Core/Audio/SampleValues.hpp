#pragma once

#include <span>

namespace sonvex {

// Largest sample magnitude the SDK takes in. Real audio lies within ±1; a
// sample this large still keeps the squares and sums of feature extraction
// finite in single precision, while one near the float range (1e30, say)
// turns them into infinities and NaNs that stay in a stream's running state.
inline constexpr float kMaximumSampleMagnitude = 1e15f;

// Whether every sample is finite and at most kMaximumSampleMagnitude in
// magnitude: what the diarizers and voice-activity detectors check at every
// intake before anything changes.
bool allSamplesUsable(std::span<const float> samples);

}  // namespace sonvex
