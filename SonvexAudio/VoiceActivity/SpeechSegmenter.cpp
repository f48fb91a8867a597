/*
 * Segments speech in two passes. rawRanges walks the chunk probabilities once with a small state
 * machine: whether a segment is open, where it started, a pending silence with its lowest
 * probability, and the split candidates. It emits unpadded ranges. padded then widens them and
 * shares any gap narrower than twice the padding equally between neighbours. segment composes the
 * two. Positions are chunk index times 4096 samples, so every range begins, and except where
 * clamped to totalSamples ends, on a chunk boundary.
 */
#include "SonvexAudio/VoiceActivity/SpeechSegmenter.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>

namespace sonvex {
namespace {

constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();

// A silence inside an open segment where a too-long segment may be split.
struct SplitCandidate {
    std::int64_t pendingEnd = 0;
    std::int64_t silence = 0;
    float lowestProbability = 0.0f;
};

// The longest candidate of those `accept` admits, the earliest on a tie.
template <class Accept>
const SplitCandidate* longest(const std::vector<SplitCandidate>& candidates, Accept accept) {
    // The result points into `candidates` and is valid only until that vector changes, which is
    // why the caller copies it before clearing.
    const SplitCandidate* best = nullptr;
    for (const SplitCandidate& candidate : candidates) {
        if (accept(candidate) && (best == nullptr || candidate.silence > best->silence)) best = &candidate;
    }
    return best;
}

}  // namespace

std::vector<SpeechSegmenter::Range> SpeechSegmenter::rawRanges(std::span<const float> probabilities,
                                                               std::int64_t totalSamples,
                                                               const VadSegmentationConfig& config,
                                                               float defaultThreshold) {
    std::vector<Range> output;
    // An empty probability list or a signal of no samples yields no ranges, before the
    // configuration is even read.
    if (probabilities.empty() || totalSamples < 1) return output;
    const VadThresholds thresholds = config.thresholds(defaultThreshold);
    const std::int64_t minSpeech = VadSegmentationConfig::samples(config.minSpeechDuration);
    const std::int64_t minSilence = VadSegmentationConfig::samples(config.minSilenceDuration);
    const std::int64_t padding = VadSegmentationConfig::samples(config.speechPadding);
    const std::int64_t minSplitSilence = VadSegmentationConfig::samples(config.minSilenceAtMaxSpeech);
    std::optional<std::int64_t> maxSpeech;
    // The limit is shortened by one chunk and by the padding for both sides, and floored at 0. For
    // example, a limit of 160000 samples with 1600 samples of padding gives 160000 - 4096 - 3200 =
    // 152704.
    if (config.maxSpeechDuration != std::numeric_limits<double>::infinity()) {
        maxSpeech = std::max<std::int64_t>(
            VadSegmentationConfig::samples(config.maxSpeechDuration) - chunkSize - 2 * padding, 0);
    }

    bool triggered = false;
    std::int64_t start = 0;
    // Where the pending silence began; noSilence while none is pending.
    constexpr std::int64_t noSilence = -1;
    std::int64_t pendingEnd = noSilence;
    float lowest = 0.0f;
    std::vector<SplitCandidate> candidates;

    // Drops empty ranges and those shorter than minSpeech. The end is clamped because the last
    // chunk may reach past totalSamples.
    const auto emit = [&](std::int64_t end) {
        if (start < end && end - start >= minSpeech) output.push_back({start, std::min(end, totalSamples)});
    };
    // A low chunk: the silence begins or goes on, and closes the segment
    // once it is long enough.
    const auto silence = [&](std::int64_t current, float probability) {
        if (pendingEnd == noSilence) {
            pendingEnd = current;
            lowest = probability;
        } else {
            lowest = std::min(lowest, probability);
        }
        // The first low chunk measures 0, so a minSilence of 0 closes the segment at once. With
        // minSilence 8192, a silence beginning at 40960 closes at 49152 and the range ends at
        // 40960.
        if (current - pendingEnd >= minSilence) {
            emit(pendingEnd);
            triggered = false;
            pendingEnd = noSilence;
            candidates.clear();
        }
    };

    for (std::size_t index = 0; index < probabilities.size(); ++index) {
        const float probability = probabilities[index];
        // Chunk index 3 starts at sample 12288.
        const std::int64_t current = static_cast<std::int64_t>(index) * chunkSize;
        if (probability >= thresholds.onset) {
            // Speech returns after a pending silence; if that silence lasted more than
            // minSplitSilence samples, it is kept as a place where an overlong segment may be cut.
            if (pendingEnd != noSilence && current - pendingEnd > minSplitSilence)
                candidates.push_back({pendingEnd, current - pendingEnd, lowest});
            // An onset opens a segment at this chunk, and the length check is skipped for that
            // first chunk.
            if (!triggered) {
                triggered = true;
                start = current;
                pendingEnd = noSilence;
                continue;
            }
            pendingEnd = noSilence;
        } else if (!triggered) {
            continue;
        }

        // Once the segment spans more than maxSpeech samples it is cut. The preferred cut is the
        // longest candidate whose lowest probability is at or below silenceThresholdForSplit.
        // Failing that, the cut is the longest or the most recent candidate, as configured, and
        // with no candidate at all it falls at the current chunk.
        if (maxSpeech && current - start > *maxSpeech) {
            const SplitCandidate* chosen = longest(candidates, [&](const SplitCandidate& candidate) {
                return candidate.lowestProbability <= config.silenceThresholdForSplit;
            });
            if (chosen == nullptr && !candidates.empty()) {
                chosen = config.useMaxPossibleSilenceAtMaxSpeech
                             ? longest(candidates, [](const SplitCandidate&) { return true; })
                             : &candidates.back();
            }
            // Copied because clearing the candidates would invalidate the pointer.
            const std::optional<SplitCandidate> split = chosen ? std::optional<SplitCandidate>(*chosen) : std::nullopt;
            candidates.clear();
            emit(split ? split->pendingEnd : current);
            // Start plus silence is the chunk where speech came back, never later than the current
            // one. When it equals the current chunk, the else branch closes the segment instead.
            if (split && split->pendingEnd + split->silence < current) {
                // Speech resumed after the chosen silence: the next segment
                // starts there without a new onset.
                start = split->pendingEnd + split->silence;
                // The current chunk decides whether a new silence begins at once; a minSilence of
                // 0 then closes the new segment immediately, as silence() would.
                if (probability >= thresholds.offset) {
                    pendingEnd = noSilence;
                } else {
                    pendingEnd = current;
                    lowest = probability;
                    if (minSilence <= 0) {
                        emit(pendingEnd);
                        triggered = false;
                        pendingEnd = noSilence;
                        candidates.clear();
                    }
                }
            } else {
                // With no resumed speech the segment simply ends, and only a later onset opens the
                // next one.
                triggered = false;
                pendingEnd = noSilence;
            }
            continue;
        }

        if (probability < thresholds.offset) silence(current, probability);
        // Between the thresholds nothing changes: a pending silence stays
        // pending with its lowest probability.
    }
    // A segment still open at the end runs to totalSamples, including any pending silence,
    // provided it reaches minSpeech.
    if (triggered && start < totalSamples && totalSamples - start >= minSpeech) output.push_back({start, totalSamples});
    return output;
}

std::vector<SpeechSegmenter::Range> SpeechSegmenter::padded(std::vector<Range> ranges, std::int64_t padding,
                                                            std::int64_t totalSamples) {
    if (ranges.empty()) return ranges;
    // Positions near the ends of the integer range saturate instead of
    // wrapping; every result is clamped to the signal anyway.
    const auto plus = [](std::int64_t a, std::int64_t b) {
        std::int64_t sum = 0;
        if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? kInt64Max : kInt64Min;
        return sum;
    };
    const auto minus = [](std::int64_t a, std::int64_t b) {
        std::int64_t difference = 0;
        if (__builtin_sub_overflow(a, b, &difference)) return b < 0 ? kInt64Max : kInt64Min;
        return difference;
    };
    // The first range is padded only on its left here; the loop pads every boundary between
    // neighbours.
    ranges.front().start = std::max<std::int64_t>(minus(ranges.front().start, padding), 0);
    for (std::size_t index = 0; index + 1 < ranges.size(); ++index) {
        Range& current = ranges[index];
        Range& next = ranges[index + 1];
        // For example, with padding 1000 and a gap of 1500, each side moves by 750 and the ranges
        // meet. A gap of 1501 also moves each side by 750, leaving one sample between them.
        const std::int64_t gap = minus(next.start, current.end);
        if (gap < plus(padding, padding)) {
            const std::int64_t half = gap / 2;
            current.end = std::min(plus(current.end, half), totalSamples);
            next.start = std::max<std::int64_t>(minus(next.start, half), 0);
        } else {
            current.end = std::min(plus(current.end, padding), totalSamples);
            next.start = std::max<std::int64_t>(minus(next.start, padding), 0);
        }
    }
    ranges.back().end = std::min(plus(ranges.back().end, padding), totalSamples);
    std::vector<Range> kept;
    kept.reserve(ranges.size());
    for (Range range : ranges) {
        // The final clamp keeps every range inside [0, totalSamples] with its end not before its
        // start, and ranges left empty are dropped.
        range.start = std::clamp<std::int64_t>(range.start, 0, std::max<std::int64_t>(totalSamples, 0));
        range.end = std::clamp<std::int64_t>(range.end, range.start, std::max<std::int64_t>(totalSamples, range.start));
        if (range.end > range.start) kept.push_back(range);
    }
    return kept;
}

std::vector<SpeechSegmenter::Range> SpeechSegmenter::segment(std::span<const float> probabilities,
                                                             std::int64_t totalSamples,
                                                             const VadSegmentationConfig& config,
                                                             float defaultThreshold) {
    // The same padding in samples is used here as inside rawRanges, where it shortened the maximum
    // length.
    return padded(rawRanges(probabilities, totalSamples, config, defaultThreshold),
                  VadSegmentationConfig::samples(config.speechPadding), totalSamples);
}

}  // namespace sonvex
