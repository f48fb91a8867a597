/*
 * Behaviour tests for DiarizerTimeline, driven through addPredictions with frame-major blocks and
 * checked against the returned updates, the speaker map and snapshots. They cover the per-slot
 * detector on single blocks, the carry-over of an open run between chunks, and refusals of
 * misaligned input or unusable configurations that leave state as it was. They also cover
 * prediction-history limits, running without stored speakers, finalize, speaker upsert, removal
 * and run transfer, snapshot rollback and rebuild, and reset. Expected segments are built with
 * seg(), whose equality ignores activity and the finalized flag, so both are checked separately.
 */
#include "SonvexAudio/StreamingDiarization/DiarizerTimeline.hpp"
#include "SonvexAudio/StreamingDiarization/DiarizerTimelineError.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

namespace {

using namespace sonvex;
using Segments = std::vector<DiarizerSegment>;

// Finalized segment with 0.08 s frames; activity is not compared by segment equality.
DiarizerSegment seg(std::int64_t slot, std::int64_t start, std::int64_t end) {
    return DiarizerSegment(slot, start, end, true, 0.08f);
}

// Single-slot default configuration; the cases below rely on its 0.5 thresholds.
DiarizerTimelineConfig oneSlot() { return DiarizerTimelineConfig::defaultConfig(1, 0.08f); }

TEST(DiarizerTimeline, SingleBlockDetectorCases) {
    struct Case {
        const char* name;
        std::vector<float> values;
        std::int64_t onsetPad, offsetPad, minOn, minOff;
        Segments finalized;
        Segments tentative;
        std::vector<float> activities;  // of the finalized segments
    };
    const std::vector<Case> cases = {
        {"one run", {0.2f, 0.9f, 0.9f, 0.2f}, 0, 0, 0, 0, {seg(0, 1, 3)}, {}, {0.9f}},
        {"0.5 never opens", {0.5f, 0.5f, 0.2f}, 0, 0, 0, 0, {}, {}, {}},
        {"a speaking slot stays on at 0.5",
         {0.9f, 0.5f, 0.5f, 0.2f, 0.2f},
         0,
         0,
         0,
         0,
         {seg(0, 0, 3)},
         {},
         {0.6333333f}},
        {"NaN opens nothing and closes a run", {NAN, 0.9f, NAN, 0.2f}, 0, 0, 0, 0, {seg(0, 1, 2)}, {}, {0.9f}},
        {"two runs", {0.9f, 0.2f, 0.9f, 0.2f}, 0, 0, 0, 0, {seg(0, 0, 1), seg(0, 2, 3)}, {}, {0.9f, 0.9f}},
        {"gap bridged by minFramesOff 1", {0.9f, 0.2f, 0.7f, 0.2f, 0.2f, 0.2f}, 0, 0, 0, 1, {seg(0, 0, 3)}, {}, {0.8f}},
        {"bridged segment not yet final stays tentative", {0.9f, 0.2f, 0.9f, 0.2f}, 0, 0, 0, 1, {}, {seg(0, 0, 3)}, {}},
        {"minFramesOn 2 drops a single frame", {0.2f, 0.9f, 0.2f, 0.2f}, 0, 0, 2, 0, {}, {}, {}},
        {"minFramesOn 2 keeps two frames", {0.2f, 0.9f, 0.9f, 0.2f, 0.2f}, 0, 0, 2, 0, {seg(0, 1, 3)}, {}, {0.9f}},
        // The one-frame run at 4 joins the pending segment across the gap,
        // is too short and is dropped: the segment is pending again as it
        // was, its end and activity untouched.
        {"a short run bridged onto a segment is dropped",
         {0.9f, 0.9f, 0.9f, 0.2f, 0.8f, 0.2f, 0.2f, 0.2f, 0.2f, 0.2f, 0.2f},
         0,
         0,
         2,
         2,
         {seg(0, 0, 3)},
         {},
         {0.9f}},
        {"onset pad reaches before frame 0",
         {0.9f, 0.2f, 0.2f, 0.2f, 0.2f, 0.2f},
         2,
         1,
         0,
         0,
         {seg(0, -2, 2)},
         {},
         {0.9f}},
        {"run open at the end is tentative, closed with the offset pad",
         {0.2f, 0.9f, 0.9f},
         0,
         2,
         0,
         0,
         {},
         {seg(0, 1, 5)},
         {}},
    };
    // Each case overwrites the pads and minimum lengths and passes no tentative frames.
    for (const auto& c : cases) {
        auto config = oneSlot();
        config.onsetPadFrames = c.onsetPad;
        config.offsetPadFrames = c.offsetPad;
        config.minFramesOn = c.minOn;
        config.minFramesOff = c.minOff;
        DiarizerTimeline timeline(config);
        const auto update = timeline.addPredictions(c.values, {});
        EXPECT_EQ(update.finalizedSegments, c.finalized) << c.name;
        EXPECT_EQ(update.tentativeSegments, c.tentative) << c.name;
        ASSERT_EQ(update.finalizedSegments.size(), c.activities.size()) << c.name;
        for (std::size_t i = 0; i < c.activities.size(); ++i) {
            EXPECT_FLOAT_EQ(update.finalizedSegments[i].activity, c.activities[i]) << c.name;
            EXPECT_TRUE(update.finalizedSegments[i].isFinalized) << c.name;
        }
        for (const auto& s : update.tentativeSegments) EXPECT_FALSE(s.isFinalized) << c.name;
        // The finalized frame count follows the block length whatever segments come out.
        EXPECT_EQ(timeline.numFinalizedFrames(), static_cast<std::int64_t>(c.values.size()));
        const auto speakers = timeline.speakers();
        // No speaker is created for a slot that never produced a segment.
        if (c.finalized.empty() && c.tentative.empty()) {
            EXPECT_TRUE(speakers.empty()) << c.name;
        } else {
            ASSERT_EQ(speakers.size(), 1u) << c.name;
            EXPECT_EQ(speakers.at(0)->finalizedSegments(), c.finalized) << c.name;
            EXPECT_EQ(speakers.at(0)->tentativeSegments(), c.tentative) << c.name;
        }
    }
}

TEST(DiarizerTimeline, TwoChunksFinalizeTheOpenRun) {
    DiarizerTimeline timeline(oneSlot());
    // The run opens at frame 1, is still on at frame 3, runs through tentative frame 4 (0.9) and
    // closes at frame 5 (0.1), so it comes out as tentative segment [1, 5).
    const auto first = timeline.addPredictions({0.1f, 0.9f, 0.9f, 0.9f}, {0.9f, 0.1f});
    EXPECT_TRUE(first.finalizedSegments.empty());
    ASSERT_EQ(first.tentativeSegments, Segments{seg(0, 1, 5)});
    EXPECT_FLOAT_EQ(first.tentativeSegments[0].activity, 0.9f);
    EXPECT_EQ(first.chunkResult.startFrame, 0);
    EXPECT_EQ(first.chunkResult.tentativeFrameCount, 2);
    // The detector state of slot 0 records the still-open run from frame 1.
    const auto scratch = timeline.takeSnapshot().scratches.at(0);
    EXPECT_TRUE(scratch.speaking);
    EXPECT_EQ(scratch.startFrame, 1);
    // The count is 4 finalized frames plus 2 tentative ones; frame 6 lies past both, so its lookup
    // returns NaN.
    EXPECT_EQ(timeline.numFrames(), 6);
    EXPECT_EQ(timeline.tentativeProbability(0, 4), 0.9f);
    EXPECT_TRUE(std::isnan(timeline.tentativeProbability(0, 6)));

    // Frame 4 (0.9) continues the open run and frame 5 (0.1) closes it, finalizing [1, 5). These
    // finalized values supersede the earlier tentative ones.
    const auto second = timeline.addPredictions({0.9f, 0.1f, 0.1f, 0.1f}, {});
    ASSERT_EQ(second.finalizedSegments, Segments{seg(0, 1, 5)});
    EXPECT_FLOAT_EQ(second.finalizedSegments[0].activity, 0.9f);
    EXPECT_TRUE(second.tentativeSegments.empty());
    EXPECT_EQ(second.chunkResult.startFrame, 4);
    const auto speaker = timeline.speakers().at(0);
    EXPECT_EQ(speaker->finalizedSegments(), Segments{seg(0, 1, 5)});
    EXPECT_TRUE(speaker->tentativeSegments().empty());
    EXPECT_EQ(timeline.numFinalizedFrames(), 8);
    EXPECT_EQ(timeline.numTentativeFrames(), 0);
    EXPECT_FLOAT_EQ(timeline.duration(), 8 * 0.08f);
}

TEST(DiarizerTimeline, MisalignedBlocksChangeNothing) {
    DiarizerTimeline timeline(DiarizerTimelineConfig::sortformerDefault());
    // Four slots, so every block must hold a multiple of 4 values.
    timeline.addPredictions({0.9f, 0, 0, 0}, {0.9f, 0, 0, 0});
    const auto before = timeline.takeSnapshot();
    try {
        timeline.addPredictions(std::vector<float>(7, 0.9f), {});
        FAIL() << "accepted";
    } catch (const DiarizerTimelineError& error) {
        EXPECT_EQ(error.kind(), DiarizerTimelineError::Kind::misalignedFinalizedPredictions);
        EXPECT_EQ(error.count(), 7);
        EXPECT_EQ(error.speakerCount(), 4);
    }
    // Misaligned tentative input, rebuild input and constructor input are each refused the same
    // way.
    EXPECT_THROW(timeline.addPredictions({}, std::vector<float>(5, 0.9f)), DiarizerTimelineError);
    EXPECT_THROW(timeline.rebuild(std::vector<float>(3), {}, false, true), DiarizerTimelineError);
    EXPECT_THROW(DiarizerTimeline(std::vector<float>(6), DiarizerTimelineConfig::sortformerDefault()),
                 DiarizerTimelineError);
    const auto after = timeline.takeSnapshot();
    // The snapshots taken before and after are equal, so the refused calls changed nothing.
    EXPECT_EQ(after.finalizedPredictions, before.finalizedPredictions);
    EXPECT_EQ(after.tentativePredictions, before.tentativePredictions);
    EXPECT_EQ(after.numFinalizedFrames, before.numFinalizedFrames);
    EXPECT_EQ(after.scratches, before.scratches);
    EXPECT_EQ(after.speakers.at(0).tentativeSegments, before.speakers.at(0).tentativeSegments);

    // A caller-built chunk whose counts disagree with its arrays is taken as
    // given but never read past its arrays; a cursor leaving the range is
    // refused.
    DiarizerTimeline lying(oneSlot());
    // The cursor advances by the claimed 100 frames, even though only 2 values are present.
    lying.addChunk(DiarizerChunkResult(0, {0.9f, 0.9f}, 100, {0.9f}, 50));
    EXPECT_EQ(lying.numFinalizedFrames(), 100);
    // A count that would push the cursor past the int64 range is refused, and the cursor stays at
    // 100.
    EXPECT_THROW(lying.addChunk(DiarizerChunkResult(0, {}, std::numeric_limits<std::int64_t>::max(), {}, 0)),
                 DiarizerTimelineError);
    EXPECT_EQ(lying.numFinalizedFrames(), 100);
}

TEST(DiarizerTimeline, RefusesUnusableConfigurations) {
    // Zero speakers and a negative stored-frame limit are refused at construction.
    EXPECT_THROW(DiarizerTimeline(DiarizerTimelineConfig(0)), DiarizerTimelineError);
    EXPECT_THROW(
        DiarizerTimeline(DiarizerTimelineConfig(2, 0.08f, 0.5f, 0.5f, 0, 0, 0, 0, DiarizerActivityType::sigmoids, -5)),
        DiarizerTimelineError);
}

TEST(DiarizerTimeline, StoredHistoryLimits) {
    auto none = DiarizerTimelineConfig::sortformerDefault();
    none.maxStoredFrames = 0;
    DiarizerTimeline empty(none);
    // With a limit of 0, nothing is kept, but the 6 finalized frames are still counted, and every
    // lookup returns NaN, even for frames that exist.
    empty.addPredictions(std::vector<float>(4 * 6, 0.2f), std::vector<float>(4 * 2, 0.2f));
    EXPECT_TRUE(empty.finalizedPredictions().empty());
    EXPECT_EQ(empty.numFinalizedFrames(), 6);
    for (std::int64_t frame = -1; frame < 8; ++frame) EXPECT_TRUE(std::isnan(empty.probability(0, frame)));

    auto ten = DiarizerTimelineConfig::sortformerDefault();
    ten.maxStoredFrames = 10;
    DiarizerTimeline bounded(ten);
    std::vector<float> values;
    for (int frame = 0; frame < 13; ++frame) {
        // Each value encodes its frame and slot (frame + 0.01 × slot), so a lookup shows which
        // stored frame it hit.
        for (int slot = 0; slot < 4; ++slot) values.push_back(static_cast<float>(frame) + 0.01f * slot);
    }
    bounded.addPredictions(std::vector<float>(values.begin(), values.begin() + 4 * 7), {});
    bounded.addPredictions(std::vector<float>(values.begin() + 4 * 7, values.end()), {});
    // Of 13 frames fed as blocks of 7 and 6, the last 10 are kept: frames 3 to 12, which is 40
    // values.
    EXPECT_EQ(bounded.finalizedPredictions().size(), 40u);
    EXPECT_TRUE(std::isnan(bounded.probability(0, 2)));
    EXPECT_EQ(bounded.probability(0, 3), 3.0f);
    EXPECT_EQ(bounded.probability(3, 12), 12.03f);
    EXPECT_TRUE(std::isnan(bounded.probability(0, 13)));
    EXPECT_TRUE(std::isnan(bounded.probability(4, 12)));
    EXPECT_TRUE(std::isnan(bounded.probability(-1, 12)));
    // Extreme frame indices return NaN without overflowing the index arithmetic.
    EXPECT_TRUE(std::isnan(bounded.probability(0, std::numeric_limits<std::int64_t>::min())));
    EXPECT_TRUE(std::isnan(bounded.tentativeProbability(0, std::numeric_limits<std::int64_t>::max())));
}

TEST(DiarizerTimeline, WithoutStoredSegmentsNoSpeakersAppear) {
    auto config = oneSlot();
    config.storeSegments = false;
    DiarizerTimeline timeline(config);
    const auto update = timeline.addPredictions({0.9f, 0.2f, 0.2f}, {0.9f});
    // Updates still report segments; the tentative segment sits at absolute frame 3, the first
    // frame after the three finalized ones.
    EXPECT_EQ(update.finalizedSegments, Segments{seg(0, 0, 1)});
    EXPECT_EQ(update.tentativeSegments, Segments{seg(0, 3, 4)});
    EXPECT_TRUE(timeline.speakers().empty());
    EXPECT_FALSE(timeline.hasSegments());
}

TEST(DiarizerTimeline, FinalizeMovesTentativeWorkOnce) {
    DiarizerTimeline timeline(oneSlot());
    // Tentative frames 2 and 3 (0.9 and 0.2) extend the run from frame 1 to end at 3. finalize()
    // then counts them as finalized frames.
    timeline.addPredictions({0.2f, 0.9f}, {0.9f, 0.2f});
    timeline.finalize();
    const auto speaker = timeline.speakers().at(0);
    EXPECT_EQ(speaker->finalizedSegments(), Segments{seg(0, 1, 3)});
    EXPECT_FALSE(speaker->finalizedSegments()[0].isFinalized);  // moved unchanged
    EXPECT_EQ(timeline.numFinalizedFrames(), 4);
    EXPECT_EQ(timeline.finalizedPredictions().size(), 4u);
    const auto before = timeline.takeSnapshot();
    // A second finalize() finds no tentative work and changes nothing.
    timeline.finalize();
    const auto after = timeline.takeSnapshot();
    EXPECT_EQ(after.finalizedPredictions, before.finalizedPredictions);
    EXPECT_EQ(after.numFinalizedFrames, before.numFinalizedFrames);
    EXPECT_EQ(speaker->finalizedSegments(), Segments{seg(0, 1, 3)});
}

TEST(DiarizerTimeline, UpsertChoosesSlots) {
    DiarizerTimeline timeline(DiarizerTimelineConfig::sortformerDefault());
    ASSERT_NE(timeline.upsertSpeaker("A", 0), nullptr);
    ASSERT_NE(timeline.upsertSpeaker("C", 2), nullptr);
    // With no slot given, the lowest free slot is taken: 1, then 3. Once all four slots are in
    // use, or when the slot is 4 or -1, the result is nullptr.
    const auto b = timeline.upsertSpeaker("B");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->index(), 1);
    EXPECT_EQ(timeline.upsertSpeaker(std::nullopt)->index(), 3);
    EXPECT_EQ(timeline.upsertSpeaker("E"), nullptr);
    EXPECT_EQ(timeline.upsertSpeaker("E", 4), nullptr);
    EXPECT_EQ(timeline.upsertSpeaker("E", -1), nullptr);
    // An occupied slot is renamed in place; an absent name clears it.
    EXPECT_EQ(timeline.upsertSpeaker("Bea", 1), b);
    EXPECT_EQ(b->name(), "Bea");
    timeline.upsertSpeaker(std::nullopt, 1);
    EXPECT_EQ(b->name(), std::nullopt);

    // removeSpeaker returns the removed speaker, or nullptr when the slot is out of range or
    // empty.
    EXPECT_EQ(timeline.removeSpeaker(4, true), nullptr);
    EXPECT_EQ(timeline.removeSpeaker(1, true), b);
    EXPECT_EQ(timeline.removeSpeaker(1, true), nullptr);
    EXPECT_EQ(timeline.speakers().size(), 3u);
}

TEST(DiarizerTimeline, UpsertTransfersTheOpenRun) {
    DiarizerTimeline timeline(oneSlot());
    // Frame 0 gives finalized [0, 1). The run reopens at frame 2 and stays open through tentative
    // frame 4, so it is held as tentative [2, 5).
    timeline.addPredictions({0.9f, 0.2f, 0.9f, 0.9f}, {0.9f});
    const auto previous = timeline.speakers().at(0);
    auto named = std::make_shared<DiarizerSpeaker>("NEW", 5, "Ann");
    // The only slot is in use, so an upsert without a slot finds no place.
    EXPECT_EQ(timeline.upsertSpeaker(named, std::nullopt, true), nullptr);  // no free slot
    // With transfer, the new speaker takes slot 0 and the open tentative run. The old speaker
    // keeps only its finalized segment.
    EXPECT_EQ(timeline.upsertSpeaker(named, 0, true), named);
    EXPECT_EQ(named->index(), 0);
    EXPECT_EQ(named->tentativeSegments(), Segments{seg(0, 2, 5)});
    EXPECT_EQ(previous->finalizedSegments(), Segments{seg(0, 0, 1)});
    EXPECT_TRUE(previous->tentativeSegments().empty());
    // The open run goes on under the new speaker.
    timeline.addPredictions({0.9f, 0.2f}, {});
    EXPECT_EQ(named->finalizedSegments(), Segments{seg(0, 2, 5)});

    // Without transfer the slot's detector starts afresh: the run open at
    // the swap is forgotten.
    DiarizerTimeline fresh(oneSlot());
    fresh.addPredictions({0.9f, 0.9f}, {});
    auto other = std::make_shared<DiarizerSpeaker>("OTHER", 0);
    fresh.upsertSpeaker(other, 0, false);
    fresh.addPredictions({0.9f, 0.2f}, {});
    // The new segment starts at frame 2, where the first 0.9 arrives after the swap.
    EXPECT_EQ(other->finalizedSegments(), Segments{seg(0, 2, 3)});
}

TEST(DiarizerTimeline, RollbackWithAndWithoutKeepingSpeakers) {
    for (const bool keeping : {false, true}) {
        DiarizerTimeline timeline(DiarizerTimelineConfig::defaultConfig(2, 0.08f));
        const auto ann = timeline.upsertSpeaker("Ann", 0);
        // Two slots: frame 0 has slot 0 at 0.9 and frame 1 is silent, giving Ann [0, 1); the
        // snapshot is taken at 2 frames.
        timeline.addPredictions({0.9f, 0.1f, 0.1f, 0.1f}, {});
        const auto snapshot = timeline.takeSnapshot();
        ann->rename("Anna");
        // Frame 2 has both slots speaking and frame 3 is silent, with tentative frame 4 speaking
        // again. Slot 1's speaker is created here with [2, 3) finalized and [4, 5) tentative.
        timeline.addPredictions({0.9f, 0.9f, 0.1f, 0.1f}, {0.9f, 0.9f});
        const auto late = timeline.speakers().at(1);
        timeline.rollback(snapshot, keeping);
        EXPECT_EQ(timeline.numFinalizedFrames(), 2);
        EXPECT_EQ(timeline.finalizedPredictions(), snapshot.finalizedPredictions);
        EXPECT_EQ(timeline.speakers().at(0), ann);
        // In both modes, Ann's segments are restored to the snapshot's, dropping [2, 3).
        EXPECT_EQ(ann->finalizedSegments(), Segments{seg(0, 0, 1)});
        // When keeping, the later rename and the speaker added after the snapshot stay, and that
        // speaker keeps its segments. Otherwise both are undone.
        if (keeping) {
            EXPECT_EQ(ann->name(), "Anna");
            ASSERT_EQ(timeline.speakers().count(1), 1u);
            EXPECT_EQ(timeline.speakers().at(1), late);
            EXPECT_EQ(late->finalizedSegments(), Segments{seg(1, 2, 3)});
            EXPECT_EQ(late->tentativeSegments(), Segments{seg(1, 4, 5)});
        } else {
            EXPECT_EQ(ann->name(), "Ann");
            EXPECT_EQ(timeline.speakers().count(1), 0u);
        }
    }
}

TEST(DiarizerTimeline, SnapshotsThatDoNotFitAreRefused) {
    DiarizerTimeline timeline(DiarizerTimelineConfig::defaultConfig(2, 0.08f));
    timeline.addPredictions({0.9f, 0.1f}, {});
    // Three damaged snapshots: one detector state too few, a tentative count of 1 for 2 slots, and
    // a negative frame count.
    auto shortScratches = timeline.takeSnapshot();
    shortScratches.scratches.pop_back();
    auto misaligned = timeline.takeSnapshot();
    misaligned.tentativePredictions = {0.5f};
    auto negative = timeline.takeSnapshot();
    negative.numFinalizedFrames = -1;
    const auto before = timeline.takeSnapshot();

    try {
        timeline.rollback(shortScratches);
        FAIL() << "accepted";
    } catch (const DiarizerTimelineError& error) {
        EXPECT_EQ(error.kind(), DiarizerTimelineError::Kind::mismatchedScratchCount);
    }
    EXPECT_THROW(timeline.rollback(misaligned), DiarizerTimelineError);
    EXPECT_THROW(timeline.rollback(negative), DiarizerTimelineError);
    EXPECT_THROW(DiarizerTimeline(shortScratches, DiarizerTimelineConfig::defaultConfig(2, 0.08f)),
                 DiarizerTimelineError);
    // A snapshot of a 2-slot timeline does not fit a 4-slot configuration.
    EXPECT_THROW(DiarizerTimeline(before, DiarizerTimelineConfig::sortformerDefault()), DiarizerTimelineError);
    const auto after = timeline.takeSnapshot();
    // None of the refused rollbacks or constructions disturbed the timeline.
    EXPECT_EQ(after.scratches, before.scratches);
    EXPECT_EQ(after.numFinalizedFrames, before.numFinalizedFrames);
}

TEST(DiarizerTimeline, RebuiltFromSnapshots) {
    DiarizerTimeline timeline(oneSlot());
    timeline.upsertSpeaker("Ann", 0);
    // The values give finalized [0, 1), and the run that opens at frame 3 is still open at the
    // end.
    timeline.addPredictions({0.9f, 0.2f, 0.2f, 0.9f}, {0.9f});
    const auto snapshot = timeline.takeSnapshot();

    const DiarizerTimeline copy(DiarizerTimeline::ConfiguredSnapshot{timeline.config(), snapshot});
    EXPECT_EQ(copy.numFinalizedFrames(), 4);
    EXPECT_EQ(copy.tentativePredictions(), std::vector<float>{0.9f});
    const auto speaker = copy.speakers().at(0);
    // Rebuilding from a snapshot makes new speaker objects with new ids, carrying the stored name
    // and segments.
    EXPECT_NE(speaker, timeline.speakers().at(0));
    EXPECT_NE(speaker->id(), timeline.speakers().at(0)->id());
    EXPECT_EQ(speaker->name(), "Ann");
    EXPECT_EQ(speaker->finalizedSegments(), Segments{seg(0, 0, 1)});

    auto config = oneSlot();
    config.storeSegments = false;
    // With storeSegments off, no speakers are built, but the predictions and the detector state
    // still come from the snapshot.
    DiarizerTimeline bare(snapshot, config);
    EXPECT_TRUE(bare.speakers().empty());
    EXPECT_EQ(bare.finalizedPredictions(), snapshot.finalizedPredictions);
    EXPECT_EQ(bare.numFinalizedFrames(), 4);
    // Detection goes on from the snapshot's state.
    const auto update = bare.addPredictions({0.9f, 0.2f}, {});
    // The run open since frame 3 continues through frame 4 (0.9) and closes at frame 5 (0.2).
    EXPECT_EQ(update.finalizedSegments, Segments{seg(0, 3, 5)});
}

TEST(DiarizerTimeline, ResetKeepsWhatItIsAskedTo) {
    DiarizerTimeline timeline(DiarizerTimelineConfig::defaultConfig(3, 0.08f));
    timeline.upsertSpeaker("Ann", 0);
    // Three slots: all speak at frame 0 and fall silent at frame 1, so each slot gets a speaker.
    timeline.addPredictions({0.9f, 0.9f, 0.9f, 0.1f, 0.1f, 0.1f}, {});
    ASSERT_EQ(timeline.speakers().size(), 3u);
    // Only the named speaker is kept; its segments and the frame count are cleared.
    timeline.resetKeepingSpeakersWhere([](const DiarizerSpeaker& speaker) { return speaker.name().has_value(); });
    const auto kept = timeline.speakers();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_FALSE(kept.at(0)->hasSegments());
    EXPECT_EQ(timeline.numFrames(), 0);
    // reset(true) keeps the remaining speaker, and a plain reset() drops it.
    timeline.reset(true);
    EXPECT_EQ(timeline.speakers().size(), 1u);
    timeline.reset();
    EXPECT_TRUE(timeline.speakers().empty());
}

}  // namespace
