#include <algorithm>
#include <cmath>

#include "SonvexAudio/BatchTranscription/ChunkProcessor.hpp"
#include "SonvexAudio/Core/ASR/ASRConstants.hpp"

namespace sonvex {

namespace {

constexpr std::int64_t frame = ChunkProcessor::frameSamples;
constexpr std::int64_t modelWindow = ASRConstants::maxModelSamples;
// A window start at least 0.48 s before the previous window's end.
constexpr std::int64_t startMargin = 6 * frame;
// The primary pause search looks ±4 s around the nominal start, the fallback ±0.48 s.
constexpr std::int64_t primaryHops = 50;
constexpr std::int64_t fallbackHops = 6;
// A window that starts at a ladder cut reads the two frames before its start
// as a warm-up whose tokens it drops. A burst the cut went through is then
// read whole there; read from the cut, its tail came back as a token of its
// own, whose duration also carried the decoder past the next burst's first
// frame. Whatever the warm-up's first frame holds carries the decoder at
// most to the cut.
constexpr std::int64_t ladderWarmup = 2 * frame;

std::int64_t roundedDownToFrames(std::int64_t samples) { return samples / frame * frame; }

// Accumulated in 32-bit floats, in sample order.
float sumOfSquares(const std::vector<float>& samples) {
    float sum = 0;
    for (float sample : samples) sum += sample * sample;
    return sum;
}

// The hops of one pause search: where a start may go and the energy there.
struct Candidates {
    std::vector<std::int64_t> positions;
    std::vector<float> energies;

    bool empty() const { return positions.empty(); }
    // Lowest energy; the earliest among equals.
    std::size_t best() const {
        std::size_t best = 0;
        for (std::size_t i = 1; i < energies.size(); ++i) {
            if (energies[i] < energies[best]) best = i;
        }
        return best;
    }
    float median() const {
        std::vector<float> sorted = energies;
        std::sort(sorted.begin(), sorted.end());
        return sorted[sorted.size() / 2];
    }
};

// A pause is a hop far quieter than the typical hop around it, or digital
// silence when every hop is silent.
bool quietEnough(float energy, float median, float ratio) {
    return median > 0 ? energy <= ratio * median : energy <= 0;
}

}  // namespace

float ChunkProcessor::rootMeanSquare(const std::vector<float>& samples) {
    if (samples.empty()) return 0;
    return std::sqrt(sumOfSquares(samples) / static_cast<float>(samples.size()));
}

ChunkProcessor::WindowGeometry ChunkProcessor::windowGeometry(bool usesMelChunkContext,
                                                              std::optional<AsrModelVersion> modelVersion) const {
    WindowGeometry geometry;
    geometry.context = usesMelChunkContext ? melContextSamples : 0;
    geometry.window = roundedDownToFrames(std::max(modelWindow - ASRConstants::melHopSize - geometry.context, frame));
    const bool v3Family = modelVersion && AsrModelVersions::isV3Family(*modelVersion);
    geometry.warmupPrefix = !usesMelChunkContext && v3Family ? noMelWarmupPrefixFrames * frame : 0;
    geometry.stride = roundedDownToFrames(std::max(geometry.window - overlapSamples(geometry.window), frame));
    return geometry;
}

std::int64_t ChunkProcessor::overlapSamples(std::int64_t window) const {
    const auto nominal = static_cast<std::int64_t>(overlapSeconds * ASRConstants::sampleRate);
    return roundedDownToFrames(std::min(window / 2, nominal));
}

std::int64_t ChunkProcessor::trimmedSpeechEnd() const {
    if (totalSamples <= 0) return totalSamples;
    std::int64_t end = totalSamples;
    while (end >= 1) {
        const std::int64_t lo = end > frame ? end - frame : 0;
        if (rootMeanSquare(readSamples(lo, end - lo)) >= 0.0005f) return end;
        // A recording that is silent throughout is not trimmed at all.
        if (end <= frame) return totalSamples;
        end = lo;
    }
    return totalSamples;
}

float ChunkProcessor::speechRmsThreshold() const {
    std::vector<float> levels;
    for (std::int64_t k = 0; (k + 1) * frame <= totalSamples; ++k) {
        const float sum = sumOfSquares(readSamples(k * frame, frame));
        // Digitally silent blocks say nothing about the speech level.
        if (sum > 0) levels.push_back(std::sqrt(sum / static_cast<float>(frame)));
    }
    if (levels.empty()) return 0.008f;
    std::sort(levels.begin(), levels.end());
    const std::size_t n = levels.size();
    const float loud = levels[std::min(n - 1, static_cast<std::size_t>(static_cast<double>(n) * 0.75))];
    return std::min(std::max(loud * 0.3f, 0.0005f), 0.008f);
}

std::vector<ChunkProcessor::ChunkStartDecision> ChunkProcessor::fixedChunkStarts(std::int64_t stride) const {
    std::vector<ChunkStartDecision> starts = {{0, false, false}};
    const std::int64_t step = std::max<std::int64_t>(stride, 1);
    for (std::int64_t start = step; start < totalSamples; start += step) starts.push_back({start, false, false});
    return starts;
}

std::vector<float> ChunkProcessor::blockEnergies() const {
    std::vector<float> energies;
    if (totalSamples <= 0) return energies;
    const std::int64_t blocks = (totalSamples + frame - 1) / frame;
    energies.reserve(static_cast<std::size_t>(blocks));
    constexpr std::int64_t blocksPerRead = 256;
    for (std::int64_t first = 0; first < blocks; first += blocksPerRead) {
        const std::int64_t offset = first * frame;
        const std::int64_t count = std::min(blocksPerRead * frame, totalSamples - offset);
        const std::vector<float> samples = readSamples(offset, count);
        for (std::int64_t at = 0; at < count; at += frame) {
            const std::int64_t length = std::min(frame, count - at);
            float sum = 0;
            for (std::int64_t i = at; i < at + length; ++i) {
                const float sample = samples[static_cast<std::size_t>(i)];
                sum += sample * sample;
            }
            energies.push_back(sum);
        }
    }
    return energies;
}

float ChunkProcessor::meanSquareEnergy(std::int64_t position, std::int64_t halfWidth) const {
    const std::int64_t lo = std::max<std::int64_t>(position - halfWidth, 0);
    const std::int64_t hi = std::min(position + halfWidth, totalSamples);
    if (hi <= lo) return 0;
    return sumOfSquares(readSamples(lo, hi - lo)) / static_cast<float>(hi - lo);
}

bool ChunkProcessor::speechFollows(std::int64_t position) const {
    constexpr std::int64_t block = 320;
    constexpr std::int64_t span = 3200;
    std::int64_t scanned = 0;
    while (true) {
        const std::int64_t at = position + scanned;
        if (at >= totalSamples) return true;
        const std::int64_t length = std::min(block, totalSamples - at);
        if (rootMeanSquare(readSamples(at, length)) >= 0.003f) return true;
        scanned += length;
        if (scanned >= span) return false;
    }
}

std::optional<std::int64_t> ChunkProcessor::ladderPauseStart(std::int64_t previousStart, std::int64_t window,
                                                             const std::vector<float>& energies) const {
    const std::int64_t end = previousStart + window;
    const std::int64_t lastPosition = std::min(totalSamples, end) - frame;
    const std::int64_t searchFrom = std::max(end - 80000, previousStart + frame);
    if (searchFrom >= lastPosition) return std::nullopt;

    Candidates all;
    const auto blocks = static_cast<std::int64_t>(energies.size());
    for (std::int64_t k = (previousStart + frame) / frame; k * frame <= lastPosition && k < blocks; ++k) {
        all.positions.push_back(k * frame);
        // The mean square of the two blocks either side of the position.
        all.energies.push_back((energies[static_cast<std::size_t>(k - 1)] + energies[static_cast<std::size_t>(k)]) /
                               static_cast<float>(2 * frame));
    }
    if (all.empty()) return std::nullopt;
    const float peak = *std::max_element(all.energies.begin(), all.energies.end());
    if (peak <= 0) return std::nullopt;

    Candidates kept;
    for (std::size_t i = 0; i < all.positions.size(); ++i) {
        if (all.positions[i] < searchFrom) continue;
        kept.positions.push_back(all.positions[i]);
        kept.energies.push_back(all.energies[i]);
    }
    if (kept.positions.size() < 3) return std::nullopt;

    const float quietRoot = std::max(std::sqrt(peak) * 0.18f, 0.004f);
    const float quiet = quietRoot * quietRoot;
    // The latest quiet run of three or more hops wins: ladder windows are as
    // long as the audio allows.
    auto i = static_cast<std::int64_t>(kept.positions.size()) - 1;
    while (i >= 0) {
        if (kept.energies[static_cast<std::size_t>(i)] > quiet) {
            --i;
            continue;
        }
        std::int64_t j = i;
        while (j > 0 && kept.energies[static_cast<std::size_t>(j - 1)] <= quiet) --j;
        if (i - j + 1 >= 3) {
            // The quiet limit follows the loudest speech, so a word spoken
            // far more softly can lie inside the run; a cut through it loses
            // the word or stamps it late. The quietest position wins, the
            // middle (the lower of two) among equals.
            const std::int64_t middle = (i + j) / 2;
            std::int64_t best = middle;
            for (std::int64_t k = j; k <= i; ++k) {
                const float energy = kept.energies[static_cast<std::size_t>(k)];
                const float bestEnergy = kept.energies[static_cast<std::size_t>(best)];
                if (energy < bestEnergy || (energy == bestEnergy && std::llabs(k - middle) < std::llabs(best - middle)))
                    best = k;
            }
            return kept.positions[static_cast<std::size_t>(best)];
        }
        i = j - 1;
    }
    return std::nullopt;
}

std::vector<ChunkProcessor::ChunkStartDecision> ChunkProcessor::pauseAwareChunkStarts(
    std::int64_t window, std::int64_t stride, bool warmupEnabled, bool useEncoderLadder,
    std::int64_t warmupPrefixSamples) const {
    std::vector<ChunkStartDecision> starts = {{0, false, false}};
    const std::vector<float> energies = useEncoderLadder ? blockEnergies() : std::vector<float>{};
    const std::int64_t step = std::max<std::int64_t>(stride, 1);
    std::int64_t previousStart = 0;
    // The warm-up prefix of the window at previousStart.
    std::int64_t previousWarmup = 0;
    std::int64_t nominal = step;
    const std::int64_t maxHop = (totalSamples - 1) / frame;

    while (nominal < totalSamples) {
        if (useEncoderLadder) {
            // The next cut lies within the body the previous window's warm-up
            // leaves it, so that the window stops short of its extent there.
            if (const auto pause = ladderPauseStart(previousStart, window - previousWarmup, energies)) {
                starts.push_back({*pause, false, true});
                previousStart = *pause;
                previousWarmup = std::min(ladderWarmup, previousStart);
                nominal = *pause + step;
                continue;
            }
        }
        // A start that only clears the margin before the end of a full
        // window would leave a word at the seam to neither window when the
        // previous one spends part of its length on a warm-up prefix.
        const std::int64_t latest = previousStart + window - previousWarmup - startMargin;
        const std::int64_t earliest = previousStart + frame;
        const std::int64_t hop = nominal / frame;
        const std::int64_t target = std::min(latest, std::max(earliest, hop * frame));

        const auto search = [&](std::int64_t radius) {
            Candidates candidates;
            for (std::int64_t k = std::max<std::int64_t>(hop - radius, 1); k <= std::min(hop + radius, maxHop); ++k) {
                const std::int64_t position = k * frame;
                if (position <= previousStart || position > latest) continue;
                candidates.positions.push_back(position);
                candidates.energies.push_back(meanSquareEnergy(position, frame));
            }
            return candidates;
        };

        std::optional<ChunkStartDecision> decision;
        if (const Candidates primary = search(primaryHops); !primary.empty()) {
            const std::size_t best = primary.best();
            const std::int64_t position = primary.positions[best];
            const float median = primary.median();
            if (quietEnough(primary.energies[best], median, 0.05f)) {
                const bool useWarmup = warmupEnabled && speechFollows(position);
                bool rejected = false;
                if (warmupEnabled && median > 0 && useWarmup && position < target &&
                    position + window - startMargin < totalSamples) {
                    // A pause well before the nominal start is not worth a
                    // short window when both the nominal start and the
                    // resulting window end fall in speech.
                    const float atTarget = meanSquareEnergy(target, frame);
                    const float atEnd = meanSquareEnergy(position + window - startMargin, frame);
                    rejected = atTarget > 0.8f * median && atEnd > 0.8f * median;
                }
                decision =
                    rejected ? ChunkStartDecision{target, false, false} : ChunkStartDecision{position, useWarmup, true};
            }
        }
        if (!decision) {
            std::int64_t start = target;
            if (const Candidates fallback = search(fallbackHops); !fallback.empty()) {
                const std::size_t best = fallback.best();
                if (quietEnough(fallback.energies[best], fallback.median(), 0.35f)) start = fallback.positions[best];
            }
            decision = ChunkStartDecision{start, false, false};
        }
        if (decision->start <= previousStart) {
            decision->start = std::min(totalSamples, previousStart + step);
            decision->pauseCut = false;
        }
        starts.push_back(*decision);
        previousStart = decision->start;
        previousWarmup = warmupEnabled && decision->useWarmupPrefix
                             ? std::clamp<std::int64_t>(warmupPrefixSamples, 0, previousStart)
                             : 0;
        if (useEncoderLadder && decision->pauseCut)
            previousWarmup = std::max(previousWarmup, std::min(ladderWarmup, previousStart));
        nominal += step;
    }
    return starts;
}

ChunkProcessor::WindowPlan ChunkProcessor::planWindows(const std::vector<ChunkStartDecision>& decisions,
                                                       const WindowGeometry& geometry, std::int64_t trimmedSpeechEnd,
                                                       bool trimmedEndPolicy, bool useEncoderLadder) const {
    WindowPlan plan;
    std::int64_t start = 0;
    bool useWarmup = false;
    if (!decisions.empty()) {
        start = decisions[0].start;
        useWarmup = decisions[0].useWarmupPrefix;
        if (start >= totalSamples) return plan;
    }
    const std::int64_t limitEnd = std::min(totalSamples, trimmedSpeechEnd);
    const auto decisionCount = static_cast<std::int64_t>(decisions.size());
    const auto cutByTheLadder = [&](std::int64_t index) {
        return useEncoderLadder && index > 0 && index < decisionCount &&
               decisions[static_cast<std::size_t>(index)].pauseCut;
    };
    for (std::int64_t index = 0;; ++index) {
        std::int64_t warmup = index > 0 && useWarmup ? std::min(start, geometry.warmupPrefix) : 0;
        if (cutByTheLadder(index)) warmup = std::max(warmup, std::min(start, ladderWarmup));
        bool reachesTheEnd = false;
        if (trimmedEndPolicy) {
            // The last window reaches back before its start to use the whole
            // window length; the reached-back audio is warm-up.
            const std::int64_t firstBody = std::max(geometry.window - warmup, frame);
            const std::int64_t remaining = limitEnd - start;
            if (start + firstBody >= totalSamples && start >= 1 && remaining > 0) {
                reachesTheEnd = true;
                const std::int64_t room = roundedDownToFrames(geometry.window - remaining);
                if (room >= 1) warmup = std::max(warmup, std::min(room, roundedDownToFrames(start)));
            }
        }
        const std::int64_t body = std::max(geometry.window - warmup, frame);
        const std::int64_t reach = start + body;
        const std::int64_t chunkEnd = std::min(reach, totalSamples);
        if (start >= chunkEnd) break;
        // A window that reached back stays the last one although its shorter
        // body may stop short of trailing silence: it covers the speech end,
        // and as the last window its tail is flushed.
        const bool isLast = reach >= totalSamples || reachesTheEnd;
        std::int64_t audioEnd = trimmedEndPolicy && isLast ? std::min(trimmedSpeechEnd, chunkEnd) : chunkEnd;
        // With the encoder ladder a window stops where a pause-cut next
        // window starts, without overlap.
        if (!isLast && useEncoderLadder && index + 1 < decisionCount &&
            decisions[static_cast<std::size_t>(index + 1)].pauseCut) {
            audioEnd = std::min(audioEnd, decisions[static_cast<std::size_t>(index + 1)].start);
        }
        if (start >= audioEnd) break;
        const std::int64_t context = index > 0 && warmup == 0 ? geometry.context : 0;
        const PlannedWindow window{index, start, warmup, context, chunkEnd, audioEnd, isLast};
        plan.windows.push_back(window);
        plan.frames.push_back(windowFrames(window));
        if (isLast) break;

        if (index + 1 < decisionCount) {
            const ChunkStartDecision& next = decisions[static_cast<std::size_t>(index + 1)];
            start = next.start;
            useWarmup = next.useWarmupPrefix;
        } else {
            start += std::max<std::int64_t>(geometry.stride, 1);
            useWarmup = false;
        }
        if (start >= totalSamples) break;
    }
    return plan;
}

ChunkProcessor::WindowFrames ChunkProcessor::windowFrames(const PlannedWindow& window) {
    const std::int64_t decodeStart = window.warmupSamples > 0 ? window.readStart() : window.start;
    return {decodeStart / frame, window.audioEnd / frame, window.start / frame};
}

}  // namespace sonvex
