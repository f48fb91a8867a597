/*
 * Chooses which speaker-cache frames survive compression, from frame-major per-speaker scores.
 * disableLowScores and boostTopKScores edit the scores in place. topKIndices then reads them and
 * returns one entry per cache slot. A score of -infinity marks an entry that may not be kept.
 */
#include "SonvexAudio/NeuralDiarization/SpeakerCacheCompression.hpp"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <numeric>

namespace sonvex::SpeakerCacheCompression {

namespace {
constexpr float negativeInfinity = -std::numeric_limits<float>::infinity();
}

void disableLowScores(std::span<const float> preds, std::vector<float>& scores, std::int64_t frames,
                      std::int64_t speakers, std::int64_t minPositive) {
    const std::int64_t S = speakers;
    // Positives are counted for the whole speaker before any score changes. A speaker with fewer
    // than minPositive positives keeps its non-positive scores: with minPositive 3 and two
    // positives, only entries with p ≤ 0.5 are disabled.
    for (std::int64_t k = 0; k < S; ++k) {
        std::int64_t positive = 0;
        for (std::int64_t t = 0; t < frames; ++t) {
            const auto i = static_cast<std::size_t>(t * S + k);
            if (preds[i] > 0.5f && scores[i] > 0.0f) {
                ++positive;
            }
        }
        for (std::int64_t t = 0; t < frames; ++t) {
            const auto i = static_cast<std::size_t>(t * S + k);
            if (preds[i] <= 0.5f) {
                scores[i] = negativeInfinity;
            } else if (scores[i] <= 0.0f && positive >= minPositive) {
                scores[i] = negativeInfinity;
            }
        }
    }
}

void boostTopKScores(std::vector<float>& scores, std::int64_t frames, std::int64_t speakers, std::int64_t count,
                     float boost) {
    const std::int64_t S = speakers;
    std::vector<std::int64_t> candidates;
    for (std::int64_t k = 0; k < S; ++k) {
        candidates.clear();
        for (std::int64_t t = 0; t < frames; ++t) {
            if (scores[static_cast<std::size_t>(t * S + k)] != negativeInfinity) {
                candidates.push_back(t);
            }
        }
        // Candidates enter in frame order and the sort is stable, so equal scores keep earlier
        // frames first. A negative count boosts nothing.
        std::stable_sort(candidates.begin(), candidates.end(), [&](std::int64_t x, std::int64_t y) {
            return scores[static_cast<std::size_t>(x * S + k)] > scores[static_cast<std::size_t>(y * S + k)];
        });
        const auto kept =
            std::min<std::size_t>(candidates.size(), static_cast<std::size_t>(std::max<std::int64_t>(count, 0)));
        for (std::size_t i = 0; i < kept; ++i) {
            scores[static_cast<std::size_t>(candidates[i] * S + k)] += boost;
        }
    }
}

std::vector<std::optional<std::int64_t>> topKIndices(const std::vector<float>& scores, std::int64_t frames,
                                                     std::int64_t silenceFrames, std::int64_t speakers,
                                                     std::int64_t cacheLength, std::int64_t maxIndex) {
    const std::int64_t S = speakers;
    const std::int64_t L = cacheLength;
    if (L < 1) {
        return {};
    }
    // Speaker-major flattening: entry k × frames + t.
    const std::int64_t total = S * frames;
    std::vector<std::int64_t> order(static_cast<std::size_t>(total));
    std::iota(order.begin(), order.end(), 0);
    // Maps a speaker-major index k·frames + t back to scores[t·S + k]. With frames 0, total is 0
    // and this is never called.
    const auto scoreOf = [&](std::int64_t index) {
        return scores[static_cast<std::size_t>((index % frames) * S + index / frames)];
    };
    const auto selected = static_cast<std::size_t>(std::min(total, L));
    // Only the top selected positions are ordered. Ties go to the lower speaker-major number.
    std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(selected), order.end(),
                      [&](std::int64_t x, std::int64_t y) {
                          const float sx = scoreOf(x);
                          const float sy = scoreOf(y);
                          return sx > sy || (sx == sy && x < y);
                      });
    // A slot stays at maxIndex when fewer than L entries exist or a selected entry was -infinity.
    std::vector<std::int64_t> slots(static_cast<std::size_t>(L), maxIndex);
    for (std::size_t i = 0; i < selected; ++i) {
        if (scoreOf(order[i]) != negativeInfinity) {
            slots[i] = order[i];
        }
    }
    // Real entries come out in speaker-major order, so each speaker's frames are grouped in time
    // order.
    std::sort(slots.begin(), slots.end());
    std::vector<std::optional<std::int64_t>> result(slots.size());
    for (std::size_t i = 0; i < slots.size(); ++i) {
        if (slots[i] == maxIndex) {
            continue;
        }
        const std::int64_t frame = slots[i] % frames;
        // Indices in the last silenceFrames rows name padded rows rather than stored frames, so
        // they become none.
        if (frame < frames - silenceFrames) {
            result[i] = frame;
        }
    }
    return result;
}

}  // namespace sonvex::SpeakerCacheCompression
