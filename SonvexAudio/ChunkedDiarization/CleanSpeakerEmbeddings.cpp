// One embedding per speaker from the chunk embeddings of a run, weighted by
// the clean speech each chunk covers.

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <tuple>

#include "Platform/Json/FloatFormat.hpp"
#include "SonvexAudio/ChunkedDiarization/SpeakerUtilities.hpp"

namespace sonvex::SpeakerUtilities {

// Drops every interval whose end is not after its start, sorts the rest by start, then folds each
// one into the last merged interval when it starts at or before that interval's end, so touching
// intervals also join. Example: (3,5),(1,2),(2,4) sorts to (1,2),(2,4),(3,5) and comes out as one
// interval (1,5).
std::vector<Interval> mergeIntervals(std::vector<Interval> intervals) {
    std::erase_if(intervals, [](const Interval& i) { return !(i.second > i.first); });
    std::sort(intervals.begin(), intervals.end(),
              [](const Interval& a, const Interval& b) { return a.first < b.first; });
    std::vector<Interval> merged;
    for (const Interval& interval : intervals) {
        if (!merged.empty() && interval.first <= merged.back().second)
            merged.back().second = std::max(merged.back().second, interval.second);
        else
            merged.push_back(interval);
    }
    return merged;
}

// Walks a cursor through each own interval and emits the gap before each overlapping interval of
// others. The cursor only moves forward, so others must be sorted by start and disjoint, as the
// merged lists from mergeIntervals are. Example: own (0,10) minus (2,3),(5,12) gives (0,2),(3,5).
std::vector<Interval> subtractIntervals(const std::vector<Interval>& own, const std::vector<Interval>& others) {
    std::vector<Interval> out;
    for (const auto& [s, e] : own) {
        double cursor = s;
        for (const auto& [c, d] : others) {
            if (!(cursor < d && c < e)) continue;
            if (cursor < c) out.emplace_back(cursor, c);
            cursor = std::max(cursor, d);
        }
        if (cursor < e) out.emplace_back(cursor, e);
    }
    return out;
}

// Sweeps the sorted start and end events of all slots, and each stretch of time covered by k
// active slots adds step/k to every one of them. Speech that two overlapping chunks both cover is
// therefore split between them rather than counted twice. Example: slot 0 at (0,4) and slot 1 at
// (2,6) get 2+1 = 3 and 1+2 = 3.
std::vector<float> cleanSpeechShares(const std::vector<std::vector<Interval>>& slots) {
    // (time, kind, slot) with kind 0 for an end so that ends sort first.
    std::vector<std::tuple<double, int, std::size_t>> events;
    for (std::size_t i = 0; i < slots.size(); ++i)
        for (const auto& [a, b] : slots[i])
            if (a < b) {
                events.emplace_back(a, 1, i);
                events.emplace_back(b, 0, i);
            }
    std::sort(events.begin(), events.end(), [](const auto& x, const auto& y) {
        if (std::get<0>(x) != std::get<0>(y)) return std::get<0>(x) < std::get<0>(y);
        return std::get<1>(x) < std::get<1>(y);
    });
    std::vector<double> sums(slots.size(), 0.0);
    // A multiset, so a slot that is entered twice counts twice in active.size(), and each end
    // erases only one instance.
    std::multiset<std::size_t> active;
    double previous = events.empty() ? 0.0 : std::get<0>(events.front());
    for (const auto& [time, kind, slot] : events) {
        const double step = time - previous;
        if (step > 0 && !active.empty())
            for (std::size_t a : active) sums[a] += step / static_cast<double>(active.size());
        if (kind == 1) {
            active.insert(slot);
        } else if (auto found = active.find(slot); found != active.end()) {
            active.erase(found);
        }
        previous = time;
    }
    return std::vector<float>(sums.begin(), sums.end());
}

// Adds weight × vector for the first min(embeddings, weights) pairs. Components past an
// embedding's length stay 0, and components past dimension are ignored.
std::vector<float> weightedSum(const std::vector<std::vector<float>>& embeddings, const std::vector<float>& weights,
                               std::size_t dimension) {
    std::vector<float> sum(dimension, 0.0f);
    const std::size_t count = std::min(embeddings.size(), weights.size());
    for (std::size_t k = 0; k < count; ++k) {
        const std::size_t n = std::min(dimension, embeddings[k].size());
        for (std::size_t i = 0; i < n; ++i) sum[i] += weights[k] * embeddings[k][i];
    }
    return sum;
}

// Builds each speaker's clean (non-overlapped) speech, clips every usable chunk embedding to it,
// keeps the chunks that agree around a medoid, and returns the normalised sum of those chunks
// weighted by their share of clean speech. A speaker is left out when any gate fails.
std::unordered_map<std::string, std::vector<float>> cleanEmbeddingsBySpeaker(const DiarizationResult& result,
                                                                             double minChunkCleanSpeech,
                                                                             double minTotalCleanSpeech,
                                                                             float maxDistanceToMedoid,
                                                                             double minConsensus, int minChunks) {
    std::unordered_map<std::string, std::vector<float>> out;
    // Without chunk embeddings there is nothing to weigh, so the result is empty rather than an
    // error.
    if (!result.chunkEmbeddings) {
        logger().warning("cleanEmbeddingsBySpeaker needs chunk embeddings; set exposeChunkEmbeddings = true");
        return out;
    }
    const auto& chunks = *result.chunkEmbeddings;

    std::map<std::string, std::vector<Interval>> speech;
    for (const auto& segment : result.segments)
        if (segment.endTimeSeconds > segment.startTimeSeconds)
            speech[segment.speakerId].emplace_back(segment.startTimeSeconds, segment.endTimeSeconds);

    // Clean speech for a speaker is its merged segments minus the merged segments of every other
    // speaker. It is computed once for each non-empty id that appears among the chunks.
    std::map<std::string, std::vector<Interval>> clean;
    for (const auto& chunk : chunks) {
        const std::string& id = chunk.speakerId;
        if (id.empty() || clean.count(id)) continue;
        std::vector<Interval> others;
        for (const auto& [other, intervals] : speech)
            if (other != id) others.insert(others.end(), intervals.begin(), intervals.end());
        // A chunk speaker that has no segment gets an empty clean list, so its chunks cover 0 s of
        // clean speech.
        auto own = speech.count(id) ? speech[id] : std::vector<Interval>{};
        clean[id] = subtractIntervals(mergeIntervals(std::move(own)), mergeIntervals(std::move(others)));
    }

    struct Entry {
        std::vector<float> embedding;
        std::size_t slot;
    };
    std::map<std::string, std::vector<std::vector<Interval>>> slots;
    std::map<std::string, std::vector<Entry>> entries;
    std::vector<std::string> order;  // speakers in the order of their first entry
    for (const auto& chunk : chunks) {
        if (chunk.speakerId.empty()) continue;
        const auto& values = chunk.embedding256;
        // Chunks with non-finite values are dropped silently. For an empty vector any_of is false,
        // so the empty check that follows is the one that logs it.
        if (std::any_of(values.begin(), values.end(), [](float v) { return !std::isfinite(v); })) continue;
        if (values.empty()) {
            logger().error("Empty embedding");
            continue;
        }
        float squares = 0;
        for (float v : values) squares += v * v;
        const float magnitude = std::sqrt(squares);
        if (!(magnitude > 0.1f)) {
            logger().warning("Low magnitude embedding: " + platform::formatFloat(magnitude));
            continue;
        }
        // The slot is the chunk's time span clipped to the speaker's clean intervals. It is stored
        // even when the chunk falls below minChunkCleanSpeech, so rejected chunks still take their
        // share in cleanSpeechShares and in the consensus total.
        std::vector<Interval> slot;
        double covered = 0;
        for (const auto& [s, e] : clean[chunk.speakerId]) {
            const double start = std::max(s, chunk.startTimeSeconds);
            const double end = std::min(e, chunk.endTimeSeconds);
            if (start < end) {
                slot.emplace_back(start, end);
                covered += end - start;
            }
        }
        auto& speakerSlots = slots[chunk.speakerId];
        speakerSlots.push_back(std::move(slot));
        if (covered >= minChunkCleanSpeech) {
            auto& speakerEntries = entries[chunk.speakerId];
            if (speakerEntries.empty()) order.push_back(chunk.speakerId);
            // Each entry keeps the L2-normalised embedding and the index of its slot in the
            // speaker's slot list.
            speakerEntries.push_back({l2Normalized(values), speakerSlots.size() - 1});
        }
    }

    for (const std::string& id : order) {
        const auto& list = entries[id];
        const std::size_t n = list.size();
        // The list is never empty here, because an id enters order only when its first entry is
        // pushed.
        const std::size_t dimension = list.front().embedding.size();
        if (std::any_of(list.begin(), list.end(), [&](const Entry& e) { return e.embedding.size() != dimension; })) {
            logger().warning("Mixed embedding sizes for speaker " + id + "; skipping");
            continue;
        }
        std::vector<std::vector<float>> distance(n, std::vector<float>(n, 0.0f));
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = i + 1; j < n; ++j)
                distance[i][j] = distance[j][i] = cosineDistance(list[i].embedding, list[j].embedding);

        std::vector<std::size_t> accepted;
        // With one chunk it is accepted with no distance check. With two chunks, both are kept or
        // the speaker is skipped. With three or more, the medoid is kept along with every chunk
        // within maxDistanceToMedoid of it.
        if (n == 1) {
            accepted = {0};
        } else if (n == 2) {
            if (!(distance[0][1] <= maxDistanceToMedoid)) continue;
            accepted = {0, 1};
        } else {
            // Medoid: the entry with the smallest total distance to the others.
            std::size_t medoid = 0;
            // The comparison is strict, so on equal sums the earlier index stays the medoid.
            float bestSum = std::numeric_limits<float>::infinity();
            for (std::size_t i = 0; i < n; ++i) {
                float sum = 0;
                for (float d : distance[i]) sum += d;
                if (sum < bestSum) {
                    bestSum = sum;
                    medoid = i;
                }
            }
            for (std::size_t i = 0; i < n; ++i)
                if (i == medoid || distance[i][medoid] <= maxDistanceToMedoid) accepted.push_back(i);
        }
        // A minChunks of 0 or less lets every speaker that reaches this point pass.
        if (static_cast<long>(accepted.size()) < minChunks) continue;

        // Shares cover all of the speaker's slots, including chunks that were rejected or were
        // outliers, so total is all of its clean speech and kept is the accepted part. Example:
        // total 20 s and kept 15 s with minConsensus 0.8 needs 16 s, so the speaker is skipped.
        const auto shares = cleanSpeechShares(slots[id]);
        double total = 0;
        for (float share : shares) total += share;
        std::vector<std::vector<float>> embeddings;
        std::vector<float> weights;
        double kept = 0;
        for (std::size_t index : accepted) {
            embeddings.push_back(list[index].embedding);
            weights.push_back(shares[list[index].slot]);
            kept += shares[list[index].slot];
        }
        if (!(kept >= minTotalCleanSpeech && kept >= total * minConsensus)) continue;
        // Each accepted chunk weighs in with its clean-speech share, and the sum is normalised
        // again to unit length.
        out[id] = l2Normalized(weightedSum(embeddings, weights, dimension));
    }
    return out;
}

}  // namespace sonvex::SpeakerUtilities
