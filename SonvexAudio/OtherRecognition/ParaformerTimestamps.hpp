#pragma once

#include <span>
#include <string>
#include <vector>

namespace sonvex {

// One timed piece of Paraformer output: word pieces joined by "@@" are one
// segment. Times in seconds from the start of the audio.
struct TimestampedSegment {
    double startTime = 0.0;  // never negative
    double endTime = 0.0;
    std::string text;  // never empty

    bool operator==(const TimestampedSegment&) const = default;
};

// Token times rebuilt on the host: the decoder gives none, so the CIF weights
// are upsampled three times and fired again to find where each token ends,
// and every token is snapped onto a nearby stretch of loud 10 ms frames.
namespace ParaformerTimestamps {

// The indices at which a running 32-bit sum of the weights reaches
// `threshold` (1 is taken off at each); at most one per index.
std::vector<int> cifFirePositions(std::span<const float> weights, float threshold);
// RMS of each complete, non-overlapping frame of sampleRate x frameSeconds
// samples (at least one); none when the audio is no longer than one frame.
std::vector<float> frameRms(std::span<const float> audio, int sampleRate, double frameSeconds);
// Centred mean over `window` values (window / 2 each side, cut at the ends);
// the values unchanged unless 1 < window < count.
std::vector<float> movingAverage(std::span<const float> values, int window);
// The value at index (count - 1) x q of the sorted values (0 for none).
float percentile(std::span<const float> values, float q);

// The segments of `pieces` (the decoded non-special pieces, in token order,
// none empty), from the CIF weights of the T encoder frames and the whole
// 16 kHz input audio. Never throws but for memory; degenerate input gives
// fewer or no segments.
std::vector<TimestampedSegment> segments(const std::vector<std::string>& pieces, std::span<const float> alphas,
                                         std::span<const float> audio);

}  // namespace ParaformerTimestamps
}  // namespace sonvex
