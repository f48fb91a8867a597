/*
 * Rebuilds speaker turns for a whole recording from overlapping analysis windows. reconstruct maps
 * each window frame onto a global frame grid, accumulates per-speaker activation and the estimated
 * number of simultaneous speakers, and keeps the strongest speakers in each global frame. When
 * enabled, stretches where one speaker is expected but no assigned speaker voted are re-embedded
 * and matched to a centroid by cosine. Consecutive active frames become segments; mergeGaps joins
 * short same-speaker gaps, and finalizeSegments filters by duration and can make the segments
 * non-overlapping. buildSpeakerDatabase separately averages segment embeddings per speaker id.
 */
#include "SonvexAudio/OfflineDiarization/OfflineReconstruction.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <numeric>

namespace sonvex {

namespace {

// Formats a value with a fixed number of decimals for log text; snprintf cuts the output at the
// buffer size rather than writing past it.
std::string fixed(double value, int decimals) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
    return buffer;
}

// Turns a zero-based cluster index into the one-based label used in segments and logs, e.g. 0
// gives "S1".
std::string speakerName(int index) {
    std::string name = "S";
    name += std::to_string(index + 1);
    return name;
}

// One open speaker turn: its time span and the running sum of per-frame mean activations.
struct Accumulator {
    double start = 0.0;
    double end = 0.0;
    double scoreSum = 0.0;
    int frameCount = 0;

    // Returns the mean per-frame activation clamped to [0,1]; with no frames it returns the raw
    // sum instead of dividing by zero.
    float score() const {
        const double value = frameCount == 0 ? scoreSum : scoreSum / frameCount;
        return static_cast<float>(std::clamp(value, 0.0, 1.0));
    }
};

}  // namespace

OfflineReconstruction::OfflineReconstruction(OfflineDiarizerConfig config, AppLogger logger)
    : config_(std::move(config)), logger_(std::move(logger)) {}

// Strict ordering by start, then end, then speaker id, so sorts are deterministic when times tie.
bool OfflineReconstruction::segmentPrecedes(const TimedSpeakerSegment& a, const TimedSpeakerSegment& b) {
    if (a.startTimeSeconds != b.startTimeSeconds) return a.startTimeSeconds < b.startTimeSeconds;
    if (a.endTimeSeconds != b.endTimeSeconds) return a.endTimeSeconds < b.endTimeSeconds;
    return a.speakerId < b.speakerId;
}

std::vector<TimedSpeakerSegment> OfflineReconstruction::reconstruct(
    const SegmentationOutput& segmentation, const std::vector<std::vector<int>>& chunkAssignments,
    MatrixView<const double> centroids, const Reembed& reembed) const {
    const double frameDuration = segmentation.frameDuration;
    // The negated comparison rejects a NaN frame duration as well as zero or negative ones.
    if (segmentation.numChunks <= 0 || segmentation.numFrames <= 0 || !(frameDuration > 0.0)) return {};
    const double windowSeconds = config_.segmentation.windowDurationSeconds;
    // Chunks without a windowFrames entry are never read, though every chunk still counts toward
    // the timeline length below.
    const int chunks = std::min<int>(segmentation.numChunks, static_cast<int>(segmentation.windowFrames.size()));
    // Gives a window's start in seconds; when chunkOffsets is too short, windows are assumed to
    // start every windowSeconds.
    const auto offsetOf = [&](int c) {
        return static_cast<std::size_t>(c) < segmentation.chunkOffsets.size()
                   ? segmentation.chunkOffsets[static_cast<std::size_t>(c)]
                   : windowSeconds * c;
    };
    // The timeline ends at the latest window end; e.g. 100 frames of 0.02 s in a window at offset
    // 8 s end at 10 s, giving 500 global frames.
    double endTime = 0.0;
    for (int c = 0; c < segmentation.numChunks; ++c)
        endTime = std::max(endTime, frameDuration * segmentation.numFrames + offsetOf(c));
    const auto frameCount = static_cast<std::int64_t>(std::max(1.0, std::ceil(endTime / frameDuration)));
    const auto G = static_cast<std::size_t>(frameCount);
    // K is at least one, so the per-frame buffers are never empty even with no centroids.
    const auto K = static_cast<std::size_t>(std::max<std::size_t>(1, centroids.rows()));

    std::vector<double> sums(G * K, 0.0), counts(G * K, 0.0);
    std::vector<double> speakerSums(G, 0.0), contributions(G, 0.0);
    // Assignment row for windows beyond chunkAssignments, marking every local speaker unassigned.
    const std::vector<int> unassigned(static_cast<std::size_t>(segmentation.numSpeakers), -2);
    std::vector<double> a(K);
    for (int c = 0; c < chunks; ++c) {
        const int frames = segmentation.framesIn(c);
        if (frames <= 0) continue;
        const auto& row = static_cast<std::size_t>(c) < chunkAssignments.size()
                              ? chunkAssignments[static_cast<std::size_t>(c)]
                              : unassigned;
        const double offset = offsetOf(c);
        for (int f = 0; f < frames; ++f) {
            // Snaps the window frame to the nearest global frame; e.g. offset 2.0 s, 0.02 s frames
            // and f = 10 give (2.0 + 0.2) / 0.02 = 110. Clamping keeps rounding at the tail from
            // indexing past G.
            const double position = std::round((offset + frameDuration * f) / frameDuration);
            const auto g = static_cast<std::size_t>(std::clamp(position, 0.0, static_cast<double>(G - 1)));
            const auto weights = segmentation.frameWeights(c, f);
            std::fill(a.begin(), a.end(), 0.0);
            // total counts every local speaker's weight, assigned or not, and feeds the
            // speaker-count estimate; a holds only assigned speakers.
            double total = 0.0;
            for (std::size_t s = 0; s < weights.size(); ++s) {
                total += weights[s];
                if (s >= row.size()) continue;
                const int k = row[s];
                // When two local speakers map to the same global speaker, the larger weight is
                // kept rather than the sum.
                if (k >= 0 && static_cast<std::size_t>(k) < K)
                    a[static_cast<std::size_t>(k)] = std::max(a[static_cast<std::size_t>(k)], double(weights[s]));
            }
            // Per global frame this tracks the summed weights and how many window frames covered
            // it; per speaker it tracks the activation sum and the number of positive votes.
            speakerSums[g] += total;
            contributions[g] += 1.0;
            for (std::size_t k = 0; k < K; ++k) {
                if (a[k] > 0.0) {
                    sums[g * K + k] += a[k];
                    counts[g * K + k] += 1.0;
                }
            }
        }
    }
    std::vector<double> meanActivation(G * K, 0.0);
    // Mean activation over the window frames where that speaker voted; it later becomes the
    // segment score.
    for (std::size_t i = 0; i < G * K; ++i) meanActivation[i] = counts[i] > 0.0 ? sums[i] / counts[i] : 0.0;

    std::vector<int> speakerCounts(G, 0);
    std::map<int, int> histogram;
    const int countLimit = std::min<int>(segmentation.numSpeakers, static_cast<int>(K));
    for (std::size_t g = 0; g < G; ++g) {
        if (!(contributions[g] > 0.0)) continue;
        // The speaker count is the mean total weight per covering window frame; e.g. totals 1.3
        // and 0.9 give 1.1, which rounds to 1, while 1.5 and 2.5 both round to 2. Frames no window
        // covered stay at 0.
        const double nearest = std::nearbyint(speakerSums[g] / contributions[g]);  // ties to even
        // Capped by both the local speaker count and the number of global speakers.
        speakerCounts[g] = static_cast<int>(std::clamp(nearest, 0.0, static_cast<double>(std::max(0, countLimit))));
        ++histogram[speakerCounts[g]];
    }
    if (!histogram.empty()) {
        std::string text = "Speaker-count histogram ";
        bool first = true;
        for (const auto& [value, frames] : histogram) {
            text += (first ? "" : ", ") + std::to_string(value) + ":" + std::to_string(frames);
            first = false;
        }
        logger_.debug(text);
    }

    // Picks the n speakers with the largest activation sums in each frame; the stable sort sends
    // ties, including all-zero rows, to the lowest indices.
    std::vector<std::vector<int>> activeSpeakers(G);
    std::vector<int> order(K);
    for (std::size_t g = 0; g < G; ++g) {
        const int n = speakerCounts[g];
        if (n <= 0) continue;
        std::iota(order.begin(), order.end(), 0);
        std::stable_sort(order.begin(), order.end(), [&](int x, int y) {
            return sums[g * K + static_cast<std::size_t>(x)] > sums[g * K + static_cast<std::size_t>(y)];
        });
        activeSpeakers[g].assign(order.begin(),
                                 order.begin() + std::min<std::ptrdiff_t>(n, static_cast<std::ptrdiff_t>(K)));
    }

    // Only frames whose activation row is all zero while one speaker is expected get reassigned;
    // sums is viewed here as a G×K matrix.
    if (config_.zeroVoteReembed.enabled && reembed && !centroids.empty()) {
        const MatrixView<const double> activationRows(sums.data(), G, K);
        applyZeroVoteReembedding(activeSpeakers, speakerCounts, activationRows, centroids, reembed, frameDuration);
    }

    // Unknown indices get a zero vector of the centroid width, or an empty vector when there are
    // no centroids.
    const auto embeddingOf = [&](int k) {
        if (k >= 0 && static_cast<std::size_t>(k) < centroids.rows()) {
            const auto centroid = centroids[static_cast<std::size_t>(k)];
            return std::vector<float>(centroid.begin(), centroid.end());
        }
        return std::vector<float>(centroids.empty() ? 0 : centroids.columns(), 0.0f);
    };
    std::vector<TimedSpeakerSegment> segments;
    std::map<int, Accumulator> open;
    const auto emit = [&](int k, const Accumulator& turn, double end) {
        segments.emplace_back(speakerName(k), embeddingOf(k), static_cast<float>(turn.start), static_cast<float>(end),
                              turn.score());
    };
    // Sweeps global frames in order: a speaker's turn stays open while it is active in consecutive
    // frames and closes at the first frame where it is not, ending at that frame's start time.
    for (std::size_t g = 0; g < G; ++g) {
        const double t = frameDuration * static_cast<double>(g);
        const auto& active = activeSpeakers[g];
        for (auto it = open.begin(); it != open.end();) {
            if (std::find(active.begin(), active.end(), it->first) == active.end()) {
                if (it->second.start < t) emit(it->first, it->second, t);
                it = open.erase(it);
            } else {
                ++it;
            }
        }
        for (const int k : active) {
            const double v =
                static_cast<std::size_t>(k) < K ? meanActivation[g * K + static_cast<std::size_t>(k)] : 0.0;
            auto found = open.find(k);
            if (found != open.end()) {
                // The turn extends to the end of this frame, and its score sum gains the speaker's
                // mean activation for the frame.
                found->second.end = t + frameDuration;
                found->second.scoreSum += v;
                ++found->second.frameCount;
            } else {
                open.emplace(k, Accumulator{t, t + frameDuration, v, 1});
            }
        }
    }
    // Turns still open after the last frame end at that frame's end.
    for (const auto& [k, turn] : open)
        if (turn.start < turn.end) emit(k, turn, turn.end);

    // Same-speaker gaps up to the larger of the two configured limits are merged before short
    // turns are dropped, so fragments can combine to pass the minimum duration.
    const double maxGap = std::max(config_.postProcessing.minGapDurationSeconds, config_.segmentation.minDurationOff);
    return finalizeSegments(mergeGaps(std::move(segments), maxGap));
}

// Only neighbours in sorted order merge, so a same-speaker segment with another speaker's segment
// sorted between them stays separate. Overlapping segments give a negative gap and merge whenever
// maxGap is not below it.
std::vector<TimedSpeakerSegment> OfflineReconstruction::mergeGaps(std::vector<TimedSpeakerSegment> segments,
                                                                  double maxGap) {
    if (segments.empty()) return {};
    std::sort(segments.begin(), segments.end(), segmentPrecedes);
    std::vector<TimedSpeakerSegment> merged;
    TimedSpeakerSegment current = segments.front();
    for (std::size_t i = 1; i < segments.size(); ++i) {
        const auto& next = segments[i];
        const double gap = static_cast<double>(next.startTimeSeconds) - static_cast<double>(current.endTimeSeconds);
        if (next.speakerId == current.speakerId && gap <= maxGap) {
            const double d1 = current.durationSeconds(), d2 = next.durationSeconds();
            const double q1 = current.qualityScore, q2 = next.qualityScore;
            // Quality is weighted by duration; e.g. 2 s at 0.8 and 1 s at 0.5 give (1.6 + 0.5) / 3
            // = 0.7. A zero total duration falls back to the plain mean. The first segment's
            // embedding is kept.
            const double quality = d1 + d2 > 0.0 ? (d1 * q1 + d2 * q2) / (d1 + d2) : (q1 + q2) / 2.0;
            current = TimedSpeakerSegment(current.speakerId, current.embedding, current.startTimeSeconds,
                                          std::max(current.endTimeSeconds, next.endTimeSeconds),
                                          static_cast<float>(std::clamp(quality, 0.0, 1.0)));
        } else {
            merged.push_back(std::move(current));
            current = next;
        }
    }
    merged.push_back(std::move(current));
    return merged;
}

std::vector<TimedSpeakerSegment> OfflineReconstruction::finalizeSegments(
    std::vector<TimedSpeakerSegment> segments) const {
    std::sort(segments.begin(), segments.end(), segmentPrecedes);
    // Segments shorter than either configured minimum are dropped.
    const float minimum = std::max(static_cast<float>(config_.embedding.minSegmentDurationSeconds),
                                   static_cast<float>(config_.segmentation.minDurationOn));
    std::vector<TimedSpeakerSegment> kept;
    for (auto& segment : segments)
        if (segment.durationSeconds() >= minimum) kept.push_back(std::move(segment));
    return config_.postProcessing.exclusiveSegments ? makeExclusive(kept) : kept;
}

// With input sorted by start, each kept segment starts at or after the previous kept end and ends
// later, so output ends strictly increase and only the last one needs checking.
std::vector<TimedSpeakerSegment> OfflineReconstruction::makeExclusive(
    const std::vector<TimedSpeakerSegment>& segments) const {
    std::vector<TimedSpeakerSegment> output;
    const auto minimum = static_cast<float>(config_.embedding.minSegmentDurationSeconds);
    for (const auto& segment : segments) {
        const float start = output.empty() ? segment.startTimeSeconds
                                           : std::max(segment.startTimeSeconds, output.back().endTimeSeconds);
        const float end = segment.endTimeSeconds;
        if (start < end && end - start >= minimum) {
            const float oldDuration = end - segment.startTimeSeconds;
            // Quality shrinks with the part cut away; e.g. 1.0–3.0 s after a turn ending at 2.0 s
            // keeps 2.0–3.0 s, a fraction of 0.5, so 0.8 becomes 0.4.
            const float fraction = oldDuration > 0.0f ? (end - start) / oldDuration : 1.0f;
            const float quality = std::max(0.0f, std::min(fraction * segment.qualityScore, 1.0f));
            output.emplace_back(segment.speakerId, segment.embedding, start, end, quality);
        }
    }
    return output;
}

// These are frames where the speaker chosen in reconstruct came only from tie-breaking, since no
// assigned speaker had positive weight there.
std::vector<std::pair<int, int>> OfflineReconstruction::zeroVoteRuns(const std::vector<int>& speakerCounts,
                                                                     MatrixView<const double> activationSums,
                                                                     double frameDuration, double minDuration) {
    std::vector<std::pair<int, int>> runs;
    if (!(frameDuration > 0.0) || speakerCounts.empty() || activationSums.empty()) return runs;
    const auto frames = static_cast<int>(std::min(speakerCounts.size(), activationSums.rows()));
    const auto isZeroVote = [&](int g) {
        const auto row = activationSums[static_cast<std::size_t>(g)];
        return speakerCounts[static_cast<std::size_t>(g)] == 1 &&
               std::all_of(row.begin(), row.end(), [](double v) { return v == 0.0; });
    };
    int g = 0;
    while (g < frames) {
        if (!isZeroVote(g)) {
            ++g;
            continue;
        }
        const int first = g;
        while (g < frames && isZeroVote(g)) ++g;
        if ((g - first) * frameDuration >= minDuration) runs.emplace_back(first, g);
    }
    return runs;
}

// Returns nothing on empty input, a width mismatch, non-finite values, or a non-finite cosine,
// which a zero-norm vector or centroid produces. Ties keep the earliest centroid, and cosines are
// listed in centroid order.
std::optional<std::pair<int, std::vector<double>>> OfflineReconstruction::bestCentroidByCosine(
    const std::vector<double>& vector, MatrixView<const double> centroids) {
    if (vector.empty() || centroids.empty()) return std::nullopt;
    if (centroids.columns() != vector.size()) return std::nullopt;
    if (std::any_of(vector.begin(), vector.end(), [](double v) { return !std::isfinite(v); })) return std::nullopt;
    const double vv = std::inner_product(vector.begin(), vector.end(), vector.begin(), 0.0);
    std::vector<double> cosines;
    int best = 0;
    double bestValue = -std::numeric_limits<double>::infinity();
    for (std::size_t j = 0; j < centroids.rows(); ++j) {
        const auto c = centroids[j];
        const double dot = std::inner_product(vector.begin(), vector.end(), c.begin(), 0.0);
        const double cc = std::inner_product(c.begin(), c.end(), c.begin(), 0.0);
        const double cosine = dot / std::sqrt(vv * cc);
        if (!std::isfinite(cosine)) return std::nullopt;
        cosines.push_back(cosine);
        if (cosine > bestValue) {
            bestValue = cosine;
            best = static_cast<int>(j);
        }
    }
    return std::make_pair(best, std::move(cosines));
}

void OfflineReconstruction::applyZeroVoteReembedding(std::vector<std::vector<int>>& activeSpeakers,
                                                     const std::vector<int>& speakerCounts,
                                                     MatrixView<const double> activationSums,
                                                     MatrixView<const double> centroids, const Reembed& reembed,
                                                     double frameDuration) const {
    const auto runs =
        zeroVoteRuns(speakerCounts, activationSums, frameDuration, config_.zeroVoteReembed.minDurationSeconds);
    for (const auto& [first, end] : runs) {
        const double startSeconds = first * frameDuration;
        const double endSeconds = end * frameDuration;
        // Each run is embedded as one span; on success every frame in it gets the single best
        // centroid, otherwise the tie-break choice from reconstruct stays.
        const auto vector = reembed(startSeconds, endSeconds);
        std::optional<std::pair<int, std::vector<double>>> best;
        if (vector) best = bestCentroidByCosine(std::vector<double>(vector->begin(), vector->end()), centroids);
        const std::string range =
            "Zero-vote re-embed [" + fixed(startSeconds, 2) + "s–" + fixed(endSeconds, 2) + "s]: ";
        if (best) {
            for (int g = first; g < end; ++g) activeSpeakers[static_cast<std::size_t>(g)] = {best->first};
            std::string cosines;
            for (std::size_t j = 0; j < best->second.size(); ++j)
                cosines += (j ? ", " : "") + fixed(best->second[j], 3);
            // The log label follows speakerName's one-based naming.
            logger_.info(range + "assigned S" + std::to_string(best->first + 1) + " (cosine [" + cosines + "])");
        } else {
            logger_.warning(range + "embedding failed; keeping tie-break assignment");
        }
    }
}

// Unweighted mean over segments: each segment counts once regardless of its duration. The first
// segment fixes the vector length; later embeddings add only over the shorter overlap, yet still
// count in the divisor.
std::unordered_map<std::string, std::vector<float>> OfflineReconstruction::buildSpeakerDatabase(
    const std::vector<TimedSpeakerSegment>& segments) {
    std::unordered_map<std::string, std::vector<float>> sums;
    std::unordered_map<std::string, int> counts;
    for (const auto& segment : segments) {
        auto [it, inserted] = sums.try_emplace(segment.speakerId, segment.embedding);
        if (!inserted)
            for (std::size_t i = 0; i < it->second.size() && i < segment.embedding.size(); ++i)
                it->second[i] += segment.embedding[i];
        ++counts[segment.speakerId];
    }
    for (auto& [id, vector] : sums) {
        // Every id in sums was counted at least once, so counts is never zero here.
        const float scale = 1.0f / static_cast<float>(counts[id]);
        for (float& v : vector) v *= scale;
    }
    return sums;
}

}  // namespace sonvex
