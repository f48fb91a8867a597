/*
 * Unit tests for the value types the timeline is built from, each built and checked on its own
 * without a timeline. They cover configuration presets, the conversion from seconds to frames and
 * which values are refused, activity evaluation for sigmoid and logit outputs, error kinds and
 * messages, and bounds-checked probability lookups within one chunk. They also cover segment
 * times, ordering, overlap and merging, and a speaker's two segment lists with their pops,
 * snapshots and rollbacks.
 */
#include "SonvexAudio/StreamingDiarization/DiarizerChunkResult.hpp"
#include "SonvexAudio/StreamingDiarization/DiarizerSegment.hpp"
#include "SonvexAudio/StreamingDiarization/DiarizerSpeaker.hpp"
#include "SonvexAudio/StreamingDiarization/DiarizerTimelineConfig.hpp"
#include "SonvexAudio/StreamingDiarization/DiarizerTimelineError.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace {

using namespace sonvex;

// Non-finite inputs that the seconds-based setters and factories must refuse.
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Helper for a finalized segment with activity 0 in slot 0 and 0.08 s frames; the arguments
// override each of these.
DiarizerSegment seg(std::int64_t start, std::int64_t end, bool finalized = true, float activity = 0,
                    std::int64_t slot = 0) {
    return DiarizerSegment(slot, start, end, finalized, 0.08f, activity);
}

TEST(DiarizerTimelineConfig, PresetsAndDefaults) {
    const auto& preset = DiarizerTimelineConfig::sortformerDefault();
    EXPECT_EQ(preset.numSpeakers, 4);
    EXPECT_EQ(preset.frameDurationSeconds, 0.08f);
    EXPECT_EQ(preset.onsetThreshold, 0.5f);
    EXPECT_EQ(preset.offsetThreshold, 0.5f);
    // Only the sum of the four pad and minimum-length settings is checked here.
    EXPECT_EQ(preset.onsetPadFrames + preset.offsetPadFrames + preset.minFramesOn + preset.minFramesOff, 0);
    EXPECT_FALSE(preset.maxStoredFrames.has_value());
    EXPECT_EQ(preset.activityType, DiarizerActivityType::sigmoids);
    EXPECT_TRUE(preset.storeSegments);

    // A default-built configuration, and fromSeconds given no speaker count or frame duration,
    // both fall back to one speaker and 0.08 s frames.
    const DiarizerTimelineConfig bare;
    EXPECT_EQ(bare.numSpeakers, 1);
    EXPECT_EQ(bare.frameDurationSeconds, 0.08f);
    const auto seconds = DiarizerTimelineConfig::fromSeconds(std::nullopt, std::nullopt, 0.5f, 0.5f, 0, 0, 0, 0);
    EXPECT_EQ(seconds.numSpeakers, 1);
    EXPECT_EQ(seconds.frameDurationSeconds, 0.08f);
}

TEST(DiarizerTimelineConfig, SecondsViewsRoundHalvesAwayFromZero) {
    // 0.2 ÷ 0.08 is exactly 2.5 in single precision.
    auto config = DiarizerTimelineConfig::fromSeconds(2, 0.08f, 0.5f, 0.5f, 0.2f, -0.2f, 0.04f, 0.119f);
    // 0.2 / 0.08 = 2.5, which rounds to 3 frames.
    EXPECT_EQ(config.onsetPadFrames, 3);
    // -0.2 / 0.08 = -2.5, which rounds away from zero to -3.
    EXPECT_EQ(config.offsetPadFrames, -3);
    EXPECT_EQ(config.minFramesOn, 1);  // 0.5 rounds up, not to even
    // 0.119 / 0.08 ≈ 1.49, which rounds to 1.
    EXPECT_EQ(config.minFramesOff, 1);
    EXPECT_EQ(config.onsetPadSeconds(), 3 * 0.08f);
    config.setMinDurationOn(0.04f);
    EXPECT_EQ(config.minFramesOn, 1);
    config.setOffsetPadSeconds(config.offsetPadSeconds() + 0.4f);  // in-place change through the view
    // The offset pad in seconds is -3 * 0.08 = -0.24; adding 0.4 gives 0.16, and 0.16 / 0.08 = 2
    // frames.
    EXPECT_EQ(config.offsetPadFrames, 2);
}

// Each case must throw DiarizerTimelineError of kind invalidValue, name the offending field, and
// include that field's name in its message.
TEST(DiarizerTimelineConfig, RefusesValuesTheTimelineCannotUse) {
    struct Case {
        const char* field;
        std::function<void()> run;
    };
    const std::vector<Case> cases = {
        {"onsetPadSeconds", [] { DiarizerTimelineConfig::fromSeconds(1, 0.08f, 0.5f, 0.5f, kNaN, 0, 0, 0); }},
        {"offsetPadSeconds", [] { DiarizerTimelineConfig::fromSeconds(1, 0.08f, 0.5f, 0.5f, 0, kInf, 0, 0); }},
        {"minDurationOn", [] { DiarizerTimelineConfig::fromSeconds(1, 0.08f, 0.5f, 0.5f, 0, 0, kNaN, 0); }},
        {"onsetPadSeconds", [] { DiarizerTimelineConfig::fromSeconds(1, 0.f, 0.5f, 0.5f, 0, 0, 0, 0); }},
        {"minDurationOff", [] { DiarizerTimelineConfig::fromSeconds(1, 1e-30f, 0.5f, 0.5f, 0, 0, 0, 1e20f); }},
        {"numSpeakers", [] { DiarizerTimelineConfig(0).validate(); }},
        {"numSpeakers", [] { DiarizerTimelineConfig(-2).validate(); }},
        {"numSpeakers", [] { DiarizerTimelineConfig(std::int64_t{1} << 40).validate(); }},
        {"numSpeakers", [] { DiarizerTimelineConfig((std::int64_t{1} << 20) + 1).validate(); }},
        {"maxStoredFrames",
         [] {
             // The final argument is a maxStoredFrames of -1.
             DiarizerTimelineConfig(1, 0.08f, 0.5f, 0.5f, 0, 0, 0, 0, DiarizerActivityType::sigmoids, -1).validate();
         }},
        {"onsetPadFrames",
         [] { DiarizerTimelineConfig(1, 0.08f, 0.5f, 0.5f, std::numeric_limits<std::int64_t>::min()).validate(); }},
        {"minFramesOff",
         [] { DiarizerTimelineConfig(1, 0.08f, 0.5f, 0.5f, 0, 0, 0, std::int64_t{1} << 50).validate(); }},
    };
    // If run() returns normally, the case is recorded as a failure. Any exception of another type
    // escapes the loop and fails the test.
    for (const auto& c : cases) {
        try {
            c.run();
            ADD_FAILURE() << c.field << " accepted";
        } catch (const DiarizerTimelineError& error) {
            EXPECT_EQ(error.kind(), DiarizerTimelineError::Kind::invalidValue) << c.field;
            EXPECT_EQ(error.field(), c.field);
            EXPECT_NE(std::string(error.what()).find(c.field), std::string::npos) << error.what();
        }
    }
    // A refused seconds setter leaves the frames as they were.
    auto config = DiarizerTimelineConfig::defaultConfig(2, 0.08f);
    // The setter throws before touching the frame count, so the earlier value of 4 survives.
    config.minFramesOn = 4;
    EXPECT_THROW(config.setMinDurationOn(kNaN), DiarizerTimelineError);
    EXPECT_EQ(config.minFramesOn, 4);
}

TEST(DiarizerActivityType, EvaluationFunctions) {
    // Reference logit computed the same way, to compare against the clamped results below.
    const auto logit = [](float q) { return std::log(q / (1.0f - q)); };
    EXPECT_EQ(evaluateActivity(DiarizerActivityType::sigmoids, 0.7f), 0.7f);
    EXPECT_EQ(evaluateActivity(DiarizerActivityType::logits, 0.5f), 0.0f);
    // Logit inputs are clamped to [0.000001, 0.999999] before the logit is taken, so 0, -3 and 1
    // give finite results. NaN passes through unchanged.
    EXPECT_EQ(evaluateActivity(DiarizerActivityType::logits, 0.0f), logit(0.000001f));
    EXPECT_EQ(evaluateActivity(DiarizerActivityType::logits, -3.0f), logit(0.000001f));
    EXPECT_EQ(evaluateActivity(DiarizerActivityType::logits, 1.0f), logit(0.999999f));
    EXPECT_EQ(evaluateActivity(DiarizerActivityType::logits, 0.25f), logit(0.25f));
    EXPECT_TRUE(std::isnan(evaluateActivity(DiarizerActivityType::logits, kNaN)));
}

TEST(DiarizerTimelineError, Descriptions) {
    // Messages echo the counts as given, even when negative or zero.
    EXPECT_STREQ(DiarizerTimelineError::misalignedFinalizedPredictions(7, 4).what(),
                 "The number of finalized predictions (7) isn't a multiple of the speaker count (4).");
    EXPECT_STREQ(DiarizerTimelineError::misalignedTentativePredictions(-1, 0).what(),
                 "The number of tentative predictions (-1) isn't a multiple of the speaker count (0).");
    const auto error = DiarizerTimelineError::mismatchedScratchCount(3, 4);
    EXPECT_EQ(error.count(), 3);
    EXPECT_EQ(error.speakerCount(), 4);
}

TEST(DiarizerChunkResult, LookupsStayInsideTheirBlock) {
    // 2 slots: finalized frames 0–1, tentative frame 2.
    const DiarizerChunkResult chunk(10, {0.1f, 0.2f, 0.3f, 0.4f}, 2, {0.5f, 0.6f}, 1);
    // Equals 10 + 2, the first frame after the finalized part.
    EXPECT_EQ(chunk.tentativeStartFrame(), 12);
    // Arguments are (slot, frame within the block, slot count); slot 1 of frame 1 is value 1 * 2 +
    // 1 = 3, which is 0.4.
    EXPECT_EQ(chunk.probability(1, 1, 2), 0.4f);
    // Frame 2 lies past the two finalized frames. The finalized lookup does not spill into the
    // tentative values; it returns 0.
    EXPECT_EQ(chunk.probability(0, 2, 2), 0.0f);  // not the tentative value
    EXPECT_EQ(chunk.probability(2, 0, 2), 0.0f);
    EXPECT_EQ(chunk.probability(-1, 0, 2), 0.0f);
    EXPECT_EQ(chunk.probability(0, -1, 2), 0.0f);
    EXPECT_EQ(chunk.tentativeProbability(1, 0, 2), 0.6f);
    EXPECT_EQ(chunk.tentativeProbability(0, 1, 2), 0.0f);
    // Counts that claim more than the arrays hold read nothing past them.
    const DiarizerChunkResult lying(0, {0.9f}, 100, {}, 100);
    EXPECT_EQ(lying.probability(0, 50, 1), 0.0f);
    EXPECT_EQ(lying.tentativeProbability(0, 3, 1), 0.0f);
    // A frame index whose product with the slot count would overflow still returns 0.
    EXPECT_EQ(lying.probability(0, std::numeric_limits<std::int64_t>::max() / 2, 4), 0.0f);
}

TEST(DiarizerSegment, DerivedValuesAndOrdering) {
    // Arguments: slot 2, frames -2 to 3, finalized, 0.5 s frames and activity 0.7. Times are
    // frames × 0.5: -1.0 to 1.5, a duration of 2.5 over 5 frames.
    const DiarizerSegment s(2, -2, 3, true, 0.5f, 0.7f);
    EXPECT_EQ(s.startTime(), -1.0f);
    EXPECT_EQ(s.endTime(), 1.5f);
    EXPECT_EQ(s.duration(), 2.5f);
    EXPECT_EQ(s.length(), 5);
    EXPECT_EQ(s.speakerLabel(), "Speaker 2");
    EXPECT_EQ(seg(0, 5).speakerLabel(), "Speaker 0");
    // Each construction draws a new 36-character id, so equal arguments still give different ids.
    EXPECT_EQ(s.id().size(), 36u);
    EXPECT_NE(s.id(), DiarizerSegment(2, -2, 3, true, 0.5f, 0.7f).id());

    // Equality ignores the finalized flag and activity but not the slot. Ordering goes by start
    // frame, then end frame, then slot.
    EXPECT_EQ(seg(0, 10, true, 0.1f), seg(0, 10, false, 0.9f));
    EXPECT_NE(seg(0, 10), seg(0, 10, true, 0, 1));
    EXPECT_LT(seg(0, 10), seg(1, 2));
    EXPECT_LT(seg(0, 9), seg(0, 10));
    EXPECT_LT(seg(0, 10, true, 0, 0), seg(0, 10, true, 0, 1));

    // Segments that touch at frame 10 count as overlapping; a one-frame gap does not.
    EXPECT_TRUE(seg(0, 10).overlaps(seg(10, 20)));
    EXPECT_TRUE(seg(10, 20).overlaps(seg(0, 10)));
    EXPECT_FALSE(seg(0, 10).overlaps(seg(11, 20)));

    const auto timed = DiarizerSegment::fromTimes(1, 0.2f, 0.44f, false, 0.08f);
    // 0.2 / 0.08 = 2.5 rounds to 3, and 0.44 / 0.08 = 5.5 rounds to 6.
    EXPECT_EQ(timed.startFrame, 3);  // 2.5 → 3
    EXPECT_EQ(timed.endFrame, 6);    // 5.5 → 6
    EXPECT_THROW(DiarizerSegment::fromTimes(1, kNaN, 1, false, 0.08f), DiarizerTimelineError);
    // A time of 1e30 s is refused.
    EXPECT_THROW(DiarizerSegment::fromTimes(1, 0, 1e30f, false, 0.08f), DiarizerTimelineError);
}

TEST(DiarizerSegment, AbsorbAndExtend) {
    auto empty = seg(3, 3, true, 0.2f);
    // Merging two zero-length segments spans frames 3 to 4 and yields activity 0.
    empty.absorb(seg(4, 4, true, 0.9f));
    EXPECT_EQ(empty.activity, 0.0f);
    EXPECT_EQ(empty.startFrame, 3);
    EXPECT_EQ(empty.endFrame, 4);

    auto a = DiarizerSegment(1, 0, 10, false, 0.08f, 0.5f);
    const auto id = a.id();
    // Absorbing [5, 15) with activity 1.0 into [0, 10) with activity 0.5 spans [0, 15) with
    // activity 0.75 (the two lengths are equal at 10 each). The receiver keeps its own id, slot,
    // finalized flag and frame duration.
    a.absorb(DiarizerSegment(3, 5, 15, true, 0.5f, 1.0f));
    EXPECT_EQ(a.startFrame, 0);
    EXPECT_EQ(a.endFrame, 15);
    EXPECT_EQ(a.activity, 0.75f);
    EXPECT_EQ(a.id(), id);
    EXPECT_EQ(a.speakerIndex, 1);
    EXPECT_FALSE(a.isFinalized);
    EXPECT_EQ(a.frameDurationSeconds(), 0.08f);

    // Extending to a point already inside the range changes nothing; only wider values move an
    // end.
    a.extendEnd(12);
    a.extendStart(2);
    EXPECT_EQ(a.startFrame, 0);
    EXPECT_EQ(a.endFrame, 15);
    a.extendEnd(20);
    a.extendStart(-1);
    EXPECT_EQ(a.startFrame, -1);
    EXPECT_EQ(a.endFrame, 20);
}

TEST(DiarizerSpeaker, ViewsAndDescription) {
    DiarizerSpeaker speaker("ID", 2);
    // An unnamed speaker is described by its slot.
    EXPECT_EQ(speaker.description(), "Speaker 2");
    EXPECT_FALSE(speaker.hasSegments());
    EXPECT_FALSE(speaker.lastSegment().has_value());
    speaker.rename("Ann");
    EXPECT_EQ(speaker.description(), "Ann");
    // append() routes a segment by its flag, while appendFinalized() ignores the flag.
    speaker.append(seg(0, 10, true));
    speaker.append(seg(20, 25, false));
    speaker.appendFinalized(seg(30, 31, false));  // the list chosen, whatever the flag
    EXPECT_EQ(speaker.finalizedSegmentCount(), 2);
    EXPECT_EQ(speaker.tentativeSegmentCount(), 1);
    EXPECT_EQ(speaker.segmentCount(), 3);
    // The last segment is the tentative (20, 25), even though the finalized (30, 31) starts later.
    EXPECT_EQ(*speaker.lastSegment(), seg(20, 25));
    // Speech frames: 10 + 1 finalized plus 5 tentative gives 16.
    EXPECT_EQ(speaker.numSpeechFrames(), 16);
    EXPECT_EQ(speaker.numFinalizedSpeechFrames(), 11);
    EXPECT_EQ(speaker.numTentativeSpeechFrames(), 5);
    EXPECT_FLOAT_EQ(speaker.speechDuration(), 16 * 0.08f);
    EXPECT_FLOAT_EQ(speaker.tentativeSpeechDuration(), 5 * 0.08f);

    // The callback edits the stored finalized list in place.
    speaker.modifyFinalizedSegments([](auto& list) { list.front().endFrame = 12; });
    EXPECT_EQ(speaker.finalizedSegments().front().endFrame, 12);

    // Tentative segments are appended to the finalized list with their flags unchanged.
    speaker.finalize();
    const auto finalized = speaker.finalizedSegments();
    ASSERT_EQ(finalized.size(), 3u);
    EXPECT_FALSE(finalized.back().isFinalized);  // moved unchanged
    EXPECT_TRUE(speaker.tentativeSegments().empty());

    // reset() clears segments only; the name and index survive.
    speaker.reset();
    EXPECT_FALSE(speaker.hasSegments());
    EXPECT_EQ(speaker.name(), "Ann");
    EXPECT_EQ(speaker.index(), 2);
}

TEST(DiarizerSpeaker, PopsAndSnapshots) {
    DiarizerSpeaker speaker("ID", 0);
    speaker.appendFinalized(seg(0, 1));
    speaker.appendTentative(seg(5, 6, false));
    // popLast takes from the tentative list first, then from the finalized list, and returns
    // nullopt once both are empty.
    EXPECT_EQ(*speaker.popLast(), seg(5, 6));
    EXPECT_EQ(*speaker.popLast(), seg(0, 1));
    EXPECT_FALSE(speaker.popLast().has_value());

    speaker.appendFinalized(seg(0, 1));
    speaker.appendTentative(seg(5, 6, false));
    // An exception from the predicate propagates with nothing removed, and later calls still work.
    EXPECT_THROW(speaker.popLastIf([](const DiarizerSegment&) -> bool { throw std::runtime_error("no"); }),
                 std::runtime_error);
    EXPECT_EQ(speaker.segmentCount(), 2);  // nothing removed, lock released
    // The predicate sees only the last segment, (5, 6). When it is refused, nothing is popped,
    // even though an earlier segment might match.
    EXPECT_FALSE(speaker.popLastIf([](const DiarizerSegment& s) { return s.startFrame > 5; }).has_value());
    EXPECT_EQ(*speaker.popLastIf([](const DiarizerSegment& s) { return s.startFrame == 5; }), seg(5, 6));
    EXPECT_EQ(*speaker.popLastIf([](const DiarizerSegment& s) { return s.startFrame == 0; }), seg(0, 1));
    EXPECT_FALSE(speaker.popLastIf([](const DiarizerSegment&) { return true; }).has_value());

    speaker.appendFinalized(seg(0, 1));
    speaker.appendTentative(seg(5, 6, false));
    // popLast(true) takes from the finalized list even though a tentative segment is present.
    EXPECT_EQ(*speaker.popLast(true), seg(0, 1));
    EXPECT_FALSE(speaker.popLastFinalized().has_value());
    EXPECT_EQ(*speaker.popLastTentative(), seg(5, 6));

    speaker.rename("Bo");
    speaker.appendFinalized(seg(1, 2));
    const auto snapshot = speaker.takeSnapshot();
    speaker.rename("Cy");
    speaker.reassign(3);
    speaker.appendTentative(seg(7, 9, false));
    // Rolling back with true restores the segments and index but keeps the current name. A plain
    // rollback also restores the name, and the id never changes.
    speaker.rollback(snapshot, true);
    EXPECT_EQ(speaker.name(), "Cy");
    EXPECT_EQ(speaker.index(), 0);
    EXPECT_EQ(speaker.segmentCount(), 1);
    speaker.rollback(snapshot);
    EXPECT_EQ(speaker.name(), "Bo");
    EXPECT_EQ(speaker.id(), "ID");

    // A speaker built from a snapshot gets a new id but the snapshot's name and segments.
    const DiarizerSpeaker copy(snapshot);
    EXPECT_NE(copy.id(), "ID");
    EXPECT_EQ(copy.name(), "Bo");
    EXPECT_EQ(copy.finalizedSegments(), snapshot.finalizedSegments);
}

}  // namespace
