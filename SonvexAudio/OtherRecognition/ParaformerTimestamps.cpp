/*
 * Rebuilds per-token times for Paraformer output. segments upsamples the CIF weights, appends a
 * tail weight and fires them again with cifFirePositions, rescaling once when the fire count is
 * not the piece count plus one; fire steps become seconds. The audio becomes smoothed 10 ms RMS
 * frames (frameRms, then movingAverage), and percentile sets a loudness threshold from the quiet
 * frames. Each piece then moves forward from a cursor and snaps to the nearest loud run in a
 * window, or falls back to a span after the cursor. Last, pieces ending in "@@" are joined to the
 * next and the word marker is stripped.
 */
#include "SonvexAudio/OtherRecognition/ParaformerTimestamps.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>

namespace sonvex::ParaformerTimestamps {

namespace {

// Each CIF weight becomes this many steps of this many seconds.
constexpr int upsampling = 3;
// One encoder frame spans 3 steps of 0.02 s, so 0.06 s of audio.
constexpr double stepSeconds = 0.02;
// Appended after the upsampled weights so one more fire can land after the last piece; a good run
// gives pieces + 1 fires.
constexpr float tailWeight = 0.45f;
// Just under 1, so a running sum that reaches 1 only up to float rounding still fires.
constexpr float fireThreshold = 0.9999f;
// Floor on the weight total, so the rescale never divides by zero.
constexpr float smallestTotal = 1e-6f;
constexpr int sampleRate = 16000;
constexpr double energyFrameSeconds = 0.01;
constexpr int smoothingWindow = 3;
// The loud threshold is the 10th-percentile energy times 2.5, never below 1e-4.
constexpr float quietPercentile = 0.1f;
constexpr float loudnessFactor = 2.5f;
constexpr float lowestThreshold = 1e-4f;
// Median gap assumed without any gap: twice the 32-bit 0.3.
constexpr float assumedGap = 0.3f;
// The last piece lasts at least 0.4 s unless the audio ends sooner.
constexpr double shortestLastDuration = 0.4;
// A piece's search window reaches 1.5 spans plus 0.15 s past its fire time.
constexpr double searchSpan = 1.5;
constexpr double searchSlack = 0.15;
// Runs shorter than 3 frames (30 ms) are never used for snapping.
constexpr std::int64_t shortestRun = 3;
// A fallback piece lasts at least 0.1 s unless the audio ends sooner.
constexpr double shortestFallback = 0.1;
const std::string marker = "\u2581";
const std::string continuation = "@@";

bool endsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string withoutLeadingMarker(std::string text) {
    if (text.rfind(marker, 0) == 0) text.erase(0, marker.size());
    return text;
}

struct TimedPiece {
    double start = 0.0;
    double end = 0.0;
};

// The run of loud frames (at least shortestRun long) in first...last whose
// middle lies closest to the fire frame, the earliest on ties.
std::optional<std::pair<std::int64_t, std::int64_t>> nearestLoudRun(const std::vector<float>& energy, float threshold,
                                                                    std::int64_t first, std::int64_t last,
                                                                    std::int64_t fireFrame) {
    std::optional<std::pair<std::int64_t, std::int64_t>> best;
    std::int64_t bestDistance = 0;
    std::int64_t frame = first;
    while (frame <= last) {
        // The negated test treats a NaN energy as quiet.
        if (!(energy[static_cast<std::size_t>(frame)] > threshold)) {
            ++frame;
            continue;
        }
        const std::int64_t runStart = frame;
        while (frame + 1 <= last && energy[static_cast<std::size_t>(frame + 1)] > threshold) ++frame;
        const std::int64_t runEnd = frame;
        ++frame;
        // `frame` is already past the run, so a short run is skipped without being read again.
        if (runEnd - runStart + 1 < shortestRun) continue;
        // Compares doubled values to avoid halves: run 10..13 with fire frame 12 gives |23 - 24| =
        // 1. The strict test below keeps the earliest run on ties.
        const std::int64_t distance = std::llabs(runStart + runEnd - 2 * fireFrame);
        if (!best || distance < bestDistance) {
            best = std::pair{runStart, runEnd};
            bestDistance = distance;
        }
    }
    return best;
}

}  // namespace

// The sum is not reset at a fire; only 1 is taken off, so the remainder carries on. Weights 0.6,
// 0.6, 0.6 give sums 0.6, 1.2 (fire at index 1, leaving 0.2), then 0.8 with no fire. A sum of 2 or
// more still fires once at that index.
std::vector<int> cifFirePositions(std::span<const float> weights, float threshold) {
    std::vector<int> positions;
    float sum = 0.0f;
    for (std::size_t index = 0; index < weights.size(); ++index) {
        sum += weights[index];
        if (sum >= threshold) {
            positions.push_back(static_cast<int>(index));
            sum -= 1.0f;
        }
    }
    return positions;
}

std::vector<float> frameRms(std::span<const float> audio, int rate, double frameSeconds) {
    // Frame length is truncated and at least 1 sample: 16000 × 0.01 gives 160 samples.
    const auto length = std::max<std::size_t>(static_cast<std::size_t>(static_cast<double>(rate) * frameSeconds), 1);
    // Audio of exactly one frame gives no frames. A trailing partial frame is always dropped by
    // the loop bound below.
    if (audio.size() <= length) return {};
    std::vector<float> values;
    values.reserve(audio.size() / length);
    for (std::size_t start = 0; start + length <= audio.size(); start += length) {
        double squares = 0.0;
        for (std::size_t index = start; index < start + length; ++index)
            squares += static_cast<double>(audio[index]) * audio[index];
        values.push_back(static_cast<float>(std::sqrt(squares / static_cast<double>(length))));
    }
    return values;
}

std::vector<float> movingAverage(std::span<const float> values, int window) {
    std::vector<float> result(values.begin(), values.end());
    const auto count = static_cast<std::int64_t>(values.size());
    if (window <= 1 || window >= count) return result;
    // A window of 3 gives half 1: each value becomes the mean of itself and its neighbours, and
    // the ends average only 2 values.
    const std::int64_t half = window / 2;
    for (std::int64_t index = 0; index < count; ++index) {
        const std::int64_t from = std::max<std::int64_t>(index - half, 0);
        const std::int64_t to = std::min(index + half, count - 1);
        float sum = 0.0f;
        for (std::int64_t k = from; k <= to; ++k) sum += values[static_cast<std::size_t>(k)];
        result[static_cast<std::size_t>(index)] = sum / static_cast<float>(to - from + 1);
    }
    return result;
}

float percentile(std::span<const float> values, float q) {
    if (values.empty()) return 0.0f;
    std::vector<float> sorted(values.begin(), values.end());
    // NaN sorts last, so the order stays strict.
    std::sort(sorted.begin(), sorted.end(), [](float a, float b) { return std::isnan(b) ? !std::isnan(a) : a < b; });
    // The position is truncated, not interpolated. With 10 values and q = 0.1 it is 0.9, so index
    // 0 (the smallest). With 4 values and q = 0.5 it is 1.5, so index 1 (the lower middle).
    const float position = static_cast<float>(sorted.size() - 1) * q;
    // A non-positive or NaN position falls to index 0.
    auto index = position > 0.0f ? static_cast<std::size_t>(position) : std::size_t{0};
    index = std::min(index, sorted.size() - 1);
    return sorted[index];
}

std::vector<TimestampedSegment> segments(const std::vector<std::string>& pieces, std::span<const float> alphas,
                                         std::span<const float> audio) {
    if (pieces.empty()) return {};

    std::vector<float> upsampled;
    upsampled.reserve(alphas.size() * upsampling + 1);
    for (const float alpha : alphas) upsampled.insert(upsampled.end(), upsampling, alpha);
    upsampled.push_back(tailWeight);
    auto fires = cifFirePositions(upsampled, fireThreshold);
    // A wrong fire count scales the weights so their total is pieces + 1. For 2 pieces and a total
    // of 2, every weight is multiplied by 1.5. The result is used even if the count still differs.
    if (fires.size() != pieces.size() + 1) {
        float total = 0.0f;
        for (const float weight : upsampled) total += weight;
        const float scale = static_cast<float>(pieces.size() + 1) / std::max(total, smallestTotal);
        for (float& weight : upsampled) weight *= scale;
        fires = cifFirePositions(upsampled, fireThreshold);
    }
    // At least two fires are needed to bound one piece.
    if (fires.size() < 2) return {};
    std::vector<double> fireTimes;
    for (const int position : fires) fireTimes.push_back(position * stepSeconds);

    const auto energy = movingAverage(frameRms(audio, sampleRate, energyFrameSeconds), smoothingWindow);
    // Without energy frames, the floor threshold is used and no snapping can happen since `frames`
    // is 0.
    const float threshold = energy.empty()
                                ? lowestThreshold
                                : std::max(percentile(energy, quietPercentile) * loudnessFactor, lowestThreshold);
    const auto frames = static_cast<std::int64_t>(energy.size());

    // Pieces beyond the fires are dropped. So are fires beyond the pieces.
    const std::size_t timed = std::min(fireTimes.size() - 1, pieces.size());
    std::vector<float> gaps;
    for (std::size_t index = 1; index < timed; ++index)
        gaps.push_back(static_cast<float>(fireTimes[index] - fireTimes[index - 1]));
    // Twice the median gap between fire times; with one timed piece there are no gaps, giving 2 ×
    // 0.3 = 0.6 s.
    const double typical = 2.0 * static_cast<double>(gaps.empty() ? assumedGap : percentile(gaps, 0.5f));
    const double duration = static_cast<double>(audio.size()) / static_cast<double>(sampleRate);

    std::vector<TimedPiece> times;
    double cursor = 0.0;
    for (std::size_t piece = 0; piece < timed; ++piece) {
        const double begin = fireTimes[piece];
        // Each piece but the last spans to the next fire. The last uses the typical span, at least
        // 0.4 s, cut at the audio's end.
        const double span = piece + 1 < timed ? fireTimes[piece + 1] - begin
                                              : std::min(std::max(typical, shortestLastDuration), duration - begin);
        const double windowEnd = std::min(begin + searchSpan * span + searchSlack, duration);
        std::optional<TimedPiece> snapped;
        if (frames > 0 && cursor < windowEnd) {
            // Frames are 10 ms, so a cursor at 0.25 s starts at frame 25. `last` is at least
            // `first` and at most the final frame.
            const auto first = std::max<std::int64_t>(static_cast<std::int64_t>(cursor / energyFrameSeconds), 0);
            if (first < frames) {
                const std::int64_t last =
                    std::min(std::max(first, static_cast<std::int64_t>(windowEnd / energyFrameSeconds)), frames - 1);
                const auto run = nearestLoudRun(energy, threshold, first, last,
                                                static_cast<std::int64_t>(begin / energyFrameSeconds));
                if (run) {
                    snapped = TimedPiece{static_cast<double>(run->first) * energyFrameSeconds,
                                         static_cast<double>(run->second) * energyFrameSeconds};
                }
            }
        }
        // With no loud run found, the piece starts at the cursor, not at its fire time.
        const TimedPiece placed =
            snapped.value_or(TimedPiece{cursor, std::min(cursor + std::max(span, shortestFallback), duration)});
        times.push_back(placed);
        // Each piece starts no earlier than the frame holding the previous piece's end, keeping
        // the pieces in order.
        cursor = placed.end;
    }

    std::vector<TimestampedSegment> result;
    for (std::size_t index = 0; index < times.size(); ++index) {
        std::string text = pieces[index];
        const double start = times[index].start;
        double end = times[index].end;
        // A trailing "@@" is removed, and the next piece's text and end time are joined in. On the
        // last piece only the "@@" is removed and the loop ends.
        while (endsWith(text, continuation)) {
            text.erase(text.size() - continuation.size());
            if (index + 1 < times.size()) {
                ++index;
                text += withoutLeadingMarker(pieces[index]);
                end = times[index].end;
            }
        }
        text = withoutLeadingMarker(std::move(text));
        // A piece that is empty after stripping gives no segment; start is clamped at 0.
        if (!text.empty()) result.push_back({std::max(start, 0.0), end, std::move(text)});
    }
    return result;
}

}  // namespace sonvex::ParaformerTimestamps
