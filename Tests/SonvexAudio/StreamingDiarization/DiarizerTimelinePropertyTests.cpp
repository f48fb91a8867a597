// Randomised properties of the timeline: however the finalized frames are
// cut into blocks, and whatever tentative frames ride along, the segments
// come out as one rebuild over the whole matrix makes them; a rollback
// replays exactly. Each run prints its seed and iteration on failure.

#include "SonvexAudio/StreamingDiarization/DiarizerTimeline.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <vector>

namespace {

using namespace sonvex;
using Segments = std::vector<DiarizerSegment>;

// Fixed seed for both property tests (the rollback test uses kSeed + 1); each failure reports the
// seed and iteration through SCOPED_TRACE, so that iteration can be found and rerun.
constexpr std::uint32_t kSeed = 20261212;

// One random case: the configuration, the whole finalized matrix and the tentative frames that
// trail it, both laid out frame by frame with one value per slot, plus the cut of the finalized
// frames into the blocks fed one call at a time.
struct Scenario {
    DiarizerTimelineConfig config;
    std::vector<float> finalized;
    std::vector<float> lastTentative;
    // Blocks of the finalized frames: (first frame, frame count, tentative
    // values riding along).
    struct Block {
        // Blocks cover the finalized frames in order with no gap, so each block's first frame is
        // the previous first plus the previous frame count.
        std::int64_t first;
        std::int64_t frames;
        std::vector<float> tentative;
    };
    std::vector<Block> blocks;
};

// Probabilities with runs: each slot flips between speech and silence, and
// a few values sit exactly on a threshold or are NaN.
std::vector<float> randomMatrix(std::mt19937& rng, std::int64_t frames, std::int64_t slots,
                                const DiarizerTimelineConfig& config) {
    // Values are stored frame-major: slot s of frame f sits at f * slots + s.
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    std::vector<float> values(static_cast<std::size_t>(frames * slots));
    // The speaking state persists per slot across frames, which gives runs rather than independent
    // noise.
    std::vector<bool> speaking(static_cast<std::size_t>(slots), false);
    for (std::int64_t f = 0; f < frames; ++f) {
        for (std::int64_t s = 0; s < slots; ++s) {
            // Each slot has a 20% chance per frame of switching between speech and silence.
            if (unit(rng) < 0.2f) speaking[s] = !speaking[s];
            // Speech values lie in [0.4, 1.0) and silence in [0, 0.6), so the ranges overlap: a
            // speaking slot can dip below a threshold and a silent one can rise above it. That
            // produces the short runs and gaps the minimum-length rules act on.
            float p = speaking[s] ? 0.4f + 0.6f * unit(rng) : 0.6f * unit(rng);
            // About 3% of values sit exactly on the onset threshold, 3% on the offset threshold
            // and 1% are NaN, so the boundary comparisons and NaN handling are hit often.
            const float special = unit(rng);
            if (special < 0.03f)
                p = config.onsetThreshold;
            else if (special < 0.06f)
                p = config.offsetThreshold;
            else if (special < 0.07f)
                p = NAN;
            values[static_cast<std::size_t>(f * slots + s)] = p;
        }
    }
    return values;
}

Scenario randomScenario(std::mt19937& rng) {
    // From 1 to 4 slots, pads and minimum lengths from 0 to 3 frames, and 0 to 120 finalized
    // frames, so an empty matrix is one of the cases.
    std::uniform_int_distribution<std::int64_t> slotsDist(1, 4), small(0, 3), frameDist(0, 120);
    std::uniform_real_distribution<float> threshold(0.2f, 0.8f), unit(0.0f, 1.0f);
    const auto slots = slotsDist(rng);
    // By position, the four small values are the onset pad, offset pad, minFramesOn and
    // minFramesOff. The two thresholds are drawn independently, so the onset threshold may lie
    // below the offset threshold.
    DiarizerTimelineConfig config(slots, 0.08f, threshold(rng), threshold(rng), small(rng), small(rng), small(rng),
                                  small(rng),
                                  unit(rng) < 0.5f ? DiarizerActivityType::sigmoids : DiarizerActivityType::logits);
    Scenario scenario{config, {}, {}, {}};
    const auto frames = frameDist(rng);
    scenario.finalized = randomMatrix(rng, frames, slots, config);
    // The trailing tentative frames number 0, 3, 6 or 9.
    scenario.lastTentative = randomMatrix(rng, small(rng) * 3, slots, config);
    std::uniform_int_distribution<std::int64_t> blockDist(0, 9), tentativeDist(0, 8);
    std::int64_t first = 0;
    // The do-while always makes at least one block, even with 0 frames, so blocks.back() below
    // exists. Counts of 0 are allowed, so empty blocks occur. Example: with 12 frames and draws 5,
    // 0, 9, the blocks are (0, 5), (5, 0) and (5, 7), the last clamped to end at frame 12.
    do {
        const auto count = std::min(blockDist(rng), frames - first);
        scenario.blocks.push_back({first, count, randomMatrix(rng, tentativeDist(rng), slots, config)});
        first += count;
    } while (first < frames);
    // Only the last block carries the scenario's trailing tentative frames. The tentative values
    // of earlier blocks are superseded by the next call and must leave no trace in the result.
    scenario.blocks.back().tentative = scenario.lastTentative;
    return scenario;
}

// Copies frames [firstFrame, firstFrame + frames) of a frame-major matrix; a count of 0 gives an
// empty vector.
std::vector<float> slice(const std::vector<float>& values, std::int64_t firstFrame, std::int64_t frames,
                         std::int64_t slots) {
    return std::vector<float>(values.begin() + firstFrame * slots, values.begin() + (firstFrame + frames) * slots);
}

// Slot → segments, empty lists left out so that a speaker with nothing
// equals an absent one.
std::map<std::int64_t, Segments> bySlot(const Segments& segments) {
    std::map<std::int64_t, Segments> result;
    // Segments keep their input order within a slot.
    for (const auto& segment : segments) result[segment.speakerIndex].push_back(segment);
    return result;
}

// Also checks that each speaker's own index matches the slot it is stored under.
std::map<std::int64_t, Segments> finalizedBySlot(const DiarizerTimeline& timeline) {
    std::map<std::int64_t, Segments> result;
    for (const auto& [slot, speaker] : timeline.speakers()) {
        EXPECT_EQ(speaker->index(), slot);
        auto list = speaker->finalizedSegments();
        if (!list.empty()) result[slot] = std::move(list);
    }
    return result;
}

// ASSERT_EQ returns from this helper on a mismatch, so actual.at(slot) below runs only when both
// maps have the same keys.
void expectSame(const std::map<std::int64_t, Segments>& actual, const std::map<std::int64_t, Segments>& expected,
                const char* what) {
    ASSERT_EQ(actual, expected) << what;
    for (const auto& [slot, list] : expected) {
        const auto& other = actual.at(slot);
        for (std::size_t i = 0; i < list.size(); ++i) {
            // Activity is checked bitwise because segment equality does not compare it. A bitwise
            // check also lets two NaN activities match where == would fail.
            EXPECT_EQ(std::memcmp(&list[i].activity, &other[i].activity, sizeof(float)), 0)
                << what << ": activity of slot " << slot << " segment " << i << ": " << other[i].activity << " vs "
                << list[i].activity;
        }
    }
}

// Each scenario is processed four ways: a reference rebuild, the whole matrix taken as finalized,
// and blocks streamed under three storage limits. The finalized segments must agree in every way.
TEST(DiarizerTimelineProperty, ChunkingDoesNotChangeSegments) {
    std::mt19937 rng(kSeed);
    std::size_t segmentsSeen = 0;
    for (int iteration = 0; iteration < 400; ++iteration) {
        SCOPED_TRACE("seed " + std::to_string(kSeed) + ", iteration " + std::to_string(iteration));
        const auto scenario = randomScenario(rng);
        const auto slots = scenario.config.numSpeakers;

        DiarizerTimeline reference(scenario.config);
        // The reference is a single rebuild over the whole finalized matrix plus the trailing
        // tentative frames.
        reference.rebuild(scenario.finalized, scenario.lastTentative, false, true);
        const auto expected = finalizedBySlot(reference);
        for (const auto& [slot, list] : expected) segmentsSeen += list.size();

        auto all = scenario.finalized;
        all.insert(all.end(), scenario.lastTentative.begin(), scenario.lastTentative.end());
        // The trailing tentative frames are appended and everything is passed in as finalized; the
        // segments must still equal the reference's.
        const DiarizerTimeline whole(all, scenario.config, true);
        expectSame(finalizedBySlot(whole), expected, "whole matrix as finalized");

        // No limit, no stored history, and 3 stored frames. Segment detection must not depend on
        // how much prediction history is kept.
        for (const std::optional<std::int64_t> limit :
             {std::optional<std::int64_t>{}, std::optional<std::int64_t>{0}, std::optional<std::int64_t>{3}}) {
            auto config = scenario.config;
            config.maxStoredFrames = limit;
            DiarizerTimeline streamed(config);
            Segments fromUpdates;
            Segments lastTentative;
            for (const auto& block : scenario.blocks) {
                auto update = streamed.addPredictions(slice(scenario.finalized, block.first, block.frames, slots),
                                                      block.tentative);
                fromUpdates.insert(fromUpdates.end(), update.finalizedSegments.begin(), update.finalizedSegments.end());
                // Each update's tentative list replaces the previous one, so only the list from
                // the last block remains to join the finalized output at the end.
                lastTentative = std::move(update.tentativeSegments);
            }
            streamed.finalize();
            expectSame(finalizedBySlot(streamed), expected, "streamed");
            fromUpdates.insert(fromUpdates.end(), lastTentative.begin(), lastTentative.end());
            expectSame(bySlot(fromUpdates), expected, "updates");
            for (const auto& [slot, speaker] : streamed.speakers()) EXPECT_TRUE(speaker->tentativeSegments().empty());
            // After finalize(), the trailing tentative frames count as finalized, so the total
            // includes them.
            const auto frames = static_cast<std::int64_t>(all.size()) / slots;
            EXPECT_EQ(streamed.numFinalizedFrames(), frames);
            const auto stored = static_cast<std::int64_t>(streamed.finalizedPredictions().size()) / slots;
            // Stored history is capped by the limit, or by the frame count when that is smaller.
            EXPECT_EQ(stored, limit ? std::min(*limit, frames) : frames);
        }
    }
    // The generator must make real work: runs, merges and drops.
    EXPECT_GT(segmentsSeen, 2000u);
}

// Feeds the first half of the blocks, takes a snapshot, plays the rest, rolls back, plays the rest
// again, and requires identical finalized and tentative segments per slot.
TEST(DiarizerTimelineProperty, RollbackReplaysExactly) {
    std::mt19937 rng(kSeed + 1);
    for (int iteration = 0; iteration < 200; ++iteration) {
        SCOPED_TRACE("seed " + std::to_string(kSeed + 1) + ", iteration " + std::to_string(iteration));
        const auto scenario = randomScenario(rng);
        const auto slots = scenario.config.numSpeakers;
        DiarizerTimeline timeline(scenario.config);
        // With a single block, cut is 0, so the snapshot is taken before any data arrives.
        const auto cut = scenario.blocks.size() / 2;
        for (std::size_t i = 0; i < cut; ++i) {
            const auto& block = scenario.blocks[i];
            timeline.addPredictions(slice(scenario.finalized, block.first, block.frames, slots), block.tentative);
        }
        const auto snapshot = timeline.takeSnapshot();
        // A copy of the shared speaker pointers. Comparing these pointers after the rollback shows
        // that the same speaker objects are kept rather than new ones being made.
        const auto kept = timeline.speakers();

        const auto runRest = [&] {
            std::map<std::int64_t, std::pair<Segments, Segments>> result;
            for (std::size_t i = cut; i < scenario.blocks.size(); ++i) {
                const auto& block = scenario.blocks[i];
                timeline.addPredictions(slice(scenario.finalized, block.first, block.frames, slots), block.tentative);
            }
            for (const auto& [slot, speaker] : timeline.speakers()) {
                result[slot] = {speaker->finalizedSegments(), speaker->tentativeSegments()};
            }
            return result;
        };
        const auto first = runRest();
        const auto firstPredictions = timeline.finalizedPredictions();
        timeline.rollback(snapshot);
        for (const auto& [slot, speaker] : kept) EXPECT_EQ(timeline.speakers().at(slot), speaker);
        EXPECT_EQ(timeline.numFinalizedFrames(), snapshot.numFinalizedFrames);
        const auto second = runRest();
        EXPECT_EQ(second, first);
        // Only the sizes of the stored predictions are compared here.
        EXPECT_EQ(timeline.finalizedPredictions().size(), firstPredictions.size());
        for (const auto& [slot, speaker] : kept) EXPECT_EQ(timeline.speakers().at(slot), speaker);
    }
}

}  // namespace
