/*
 * Exercises SpeakerManager, which matches 256-value embeddings against stored speakers by cosine
 * distance, creates numbered speakers, and loads, ages, merges, moves and summarises them. Most
 * tests build the manager through chunkedDefaults and feed it embeddingAt vectors whose distance
 * to an axis is chosen, so each threshold can be hit exactly. The numbering tests depend on call
 * order: known speakers loaded earlier raise the id counter that later assignSpeaker calls draw
 * from. Log lines are captured and searched by substring to check the manager's messages.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include "SonvexAudio/ChunkedDiarization/SpeakerManager.hpp"
#include "SonvexAudio/ChunkedDiarization/SpeakerUtilities.hpp"
#include "Tests/SonvexAudio/ChunkedDiarization/SpeakerTestSupport.hpp"
#include "Tests/Support/Log/LogCapture.hpp"

namespace sonvex {
namespace {

using testing::embeddingAt;
// findSpeaker reports this distance when no speaker lies within its limit.
constexpr float inf = std::numeric_limits<float>::infinity();

// Substring match, because captured lines carry a prefix before the message text.
bool contains(const std::vector<std::string>& lines, const std::string& text) {
    for (const auto& line : lines)
        if (line.find(text) != std::string::npos) return true;
    return false;
}

// The chunked diarizer's defaults: clustering threshold 0.7 × 1.2 and × 0.8.
SpeakerManager chunkedDefaults() { return SpeakerManager(0.84f, 0.56f, 1.0f, 2.0f); }

// A stored speaker with the given id, a unit embedding on one axis and a duration of 1 s. With no
// name given, its name is the id, as the collision test expects.
Speaker known(const std::string& id, std::size_t axis, bool permanent = false) {
    Speaker speaker(id, std::nullopt, embeddingAt(axis), 1, std::nullopt, std::nullopt, permanent);
    return speaker;
}

// Without a close speaker, a new one needs at least 1 s of audio here. At 0.5 s nothing is
// created. At 1.0 s speaker "1", named "Speaker 1", is created with its first raw embedding, and
// the log shows an infinite distance.
TEST(SpeakerManager, FirstAssignmentCreatesSpeakerOneOrNothingWhenShort) {
    testing::LogCapture capture;
    SpeakerManager manager = chunkedDefaults();
    EXPECT_FALSE(manager.assignSpeaker(embeddingAt(0), 0.5f));
    EXPECT_TRUE(contains(capture.lines("debug"), "Audio segment too short (0.5s) to create new speaker"));
    const auto created = manager.assignSpeaker(embeddingAt(0), 1.0f);
    ASSERT_TRUE(created);
    EXPECT_EQ(created->id, "1");
    EXPECT_EQ(created->name, "Speaker 1");
    EXPECT_EQ(created->rawEmbeddings.size(), 1u);
    EXPECT_GE(created->updatedAt, created->createdAt);
    EXPECT_TRUE(contains(capture.lines("info"), "Created new speaker 1 (distance to closest: inf)"));

    // Embeddings must have exactly 256 values; one more or one less is refused with an error.
    for (std::size_t size : {255u, 257u}) {
        EXPECT_FALSE(manager.assignSpeaker(std::vector<float>(size, 1.0f), 5));
        EXPECT_TRUE(contains(capture.lines("error"), "Invalid embedding size: " + std::to_string(size)));
    }
}

TEST(SpeakerManager, AssignmentThresholdsStrictForJoiningInclusiveForFinding) {
    struct Case {
        float distance;
        std::optional<std::string> joins;
        int updateCount;
        std::size_t history;
    };
    // Against the 0.84 and 0.56 thresholds: 0.5 joins speaker 1 and updates its embedding and
    // history. 0.7 joins without updating them. 0.84 is not below 0.84, so speaker 2 is created.
    // In both joins the durations add to 2 + 3 = 5.
    for (const Case& c : {Case{0.5f, "1", 2, 2}, Case{0.7f, "1", 1, 1}, Case{0.84f, "2", 1, 1}}) {
        SpeakerManager manager = chunkedDefaults();
        manager.assignSpeaker(embeddingAt(0), 2);
        const auto before = manager.getSpeaker("1")->updatedAt;
        const auto assigned = manager.assignSpeaker(embeddingAt(0, 1, c.distance), 3);
        ASSERT_TRUE(assigned) << c.distance;
        EXPECT_EQ(assigned->id, c.joins) << c.distance;
        const Speaker first = *manager.getSpeaker("1");
        EXPECT_EQ(first.updateCount, c.updateCount) << c.distance;
        EXPECT_EQ(first.rawEmbeddings.size(), c.history) << c.distance;
        if (c.joins == "1") {
            EXPECT_FLOAT_EQ(first.duration, 5);
            EXPECT_GE(first.updatedAt, before);
        }
    }
    SpeakerManager manager = chunkedDefaults();
    manager.assignSpeaker(embeddingAt(0), 2);
    // A probe at the 0.84 edge; its exact distance is computed so the limit can equal it without
    // float drift.
    const auto probe = embeddingAt(0, 1, 0.84f);
    const float exact = SpeakerUtilities::cosineDistance(probe, manager.getSpeaker("1")->currentEmbedding);
    // findSpeaker accepts a distance equal to its limit.
    EXPECT_EQ(manager.findSpeaker(probe, exact).id, "1");
    // assignSpeaker with the same limit does not join, and 0.1 s is too short to create a speaker,
    // so nothing is returned.
    EXPECT_FALSE(manager.assignSpeaker(probe, 0.1f, 1, exact));
    // The override is for one call only.
    EXPECT_EQ(manager.findSpeaker(embeddingAt(0, 1, 0.5f), 0.1f).distance, inf);
    EXPECT_EQ(manager.findSpeaker(embeddingAt(0, 1, 0.5f)).id, "1");
}

// Loading skips the 128-value speaker with a warning. It moves the counter past the highest
// numeric id, 7, so the next created speaker is "8".
TEST(SpeakerManager, KnownSpeakersSetTheCounterAndModesDecideCollisions) {
    testing::LogCapture capture;
    SpeakerManager manager = chunkedDefaults();
    Speaker narrow("5", std::nullopt, std::vector<float>(128, 1.0f));
    manager.initializeKnownSpeakers({known("3", 3), known("7", 7), narrow});
    EXPECT_EQ(manager.speakerIds(), (std::vector<std::string>{"3", "7"}));
    EXPECT_TRUE(contains(capture.lines("warning"), "Skipping speaker 5 - invalid embedding size: 128"));
    EXPECT_EQ(manager.assignSpeaker(embeddingAt(20), 2)->id, "8");

    Speaker other3 = known("3", 30);
    other3.name = "Other";
    // A second load in the default mode skips ids already present and keeps the stored name.
    manager.initializeKnownSpeakers({other3, known("7", 70)});
    EXPECT_EQ(manager.getSpeaker("3")->name, "3");
    EXPECT_TRUE(contains(capture.lines("warning"), "Speaker 3 is already initialized. Skipping new speaker."));

    manager.makeSpeakerPermanent("7");
    other3.duration = 4;
    // In merge mode, speaker 3 takes the new name and adds the durations, 1 + 4 = 5. The permanent
    // speaker 7 refuses the merge with a warning.
    manager.initializeKnownSpeakers({other3, known("7", 70)}, SpeakerInitializationMode::merge, true);
    EXPECT_EQ(manager.getSpeaker("3")->name, "Other");
    EXPECT_FLOAT_EQ(manager.getSpeaker("3")->duration, 5);
    EXPECT_TRUE(
        contains(capture.lines("warning"),
                 "Failed to merge Speaker 7 into Speaker 7 because the existing speaker is permanent. Skipping"));
}

TEST(SpeakerManager, NewSpeakerNeverTakesAStoredId) {
    // Ids 1 and 5 stored before; a later load of "2" sets the counter to 3,
    // yet the next created speaker must not replace speaker 5.
    SpeakerManager manager = chunkedDefaults();
    manager.initializeKnownSpeakers({known("1", 1), known("5", 5)});
    manager.initializeKnownSpeakers({known("2", 2)});
    const auto created = manager.assignSpeaker(embeddingAt(40), 2);
    EXPECT_EQ(created->id, "6");
    // Four speakers, three loaded plus the new "6", so stored speaker 5 was kept.
    EXPECT_EQ(manager.speakerCount(), 4u);
    // A removed speaker's number is not given again, and a fresh one counts 1, 2.
    manager.removeSpeaker("6");
    EXPECT_EQ(manager.assignSpeaker(embeddingAt(41), 2)->id, "7");
    // A stored id equal to the counter is passed over too.
    SpeakerManager level = chunkedDefaults();
    level.initializeKnownSpeakers({known("1", 1), known("5", 5)});
    level.initializeKnownSpeakers({known("4", 4)});
    EXPECT_EQ(level.assignSpeaker(embeddingAt(40), 2)->id, "6");
    EXPECT_EQ(level.speakerCount(), 4u);
    SpeakerManager fresh = chunkedDefaults();
    // Without stored speakers, numbering starts at 1 and counts up.
    EXPECT_EQ(fresh.assignSpeaker(embeddingAt(0), 2)->id, "1");
    EXPECT_EQ(fresh.assignSpeaker(embeddingAt(1), 2)->id, "2");
}

TEST(SpeakerManager, ResetUpsertAndListings) {
    SpeakerManager manager = chunkedDefaults();
    manager.initializeKnownSpeakers({known("2", 2, true), known("5", 5, true), known("9", 9)});
    // reset(true) keeps the permanent speakers 2 and 5 and drops 9. The next id is 6, one past the
    // highest id still held.
    manager.reset(true);
    EXPECT_EQ(manager.permanentSpeakerIds(), (std::vector<std::string>{"2", "5"}));
    EXPECT_EQ(manager.assignSpeaker(embeddingAt(30), 2)->id, "6");

    // Upserting id 12 moves the next id to 13. A non-numeric id such as "alice" leaves the counter
    // alone, so the next is 14.
    manager.upsertSpeaker(known("12", 12));
    EXPECT_EQ(manager.assignSpeaker(embeddingAt(31), 2)->id, "13");
    manager.upsertSpeaker(known("alice", 40));
    EXPECT_EQ(manager.assignSpeaker(embeddingAt(32), 2)->id, "14");
    // Upserting an existing id replaces its embedding as given, unnormalised, while its name stays
    // "12".
    manager.upsertSpeaker("12", std::nullopt, {2, 0}, 9, {}, 4, std::nullopt, std::nullopt, false);
    EXPECT_EQ(manager.getSpeaker("12")->currentEmbedding, (std::vector<float>{2, 0}));
    EXPECT_EQ(manager.getSpeaker("12")->name, "12");

    SpeakerManager listing = chunkedDefaults();
    listing.initializeKnownSpeakers({known("1", 1), known("2", 2), known("10", 10)});
    // Ids are listed in text order, so "10" precedes "2".
    EXPECT_EQ(listing.speakerIds(), (std::vector<std::string>{"1", "10", "2"}));
    EXPECT_EQ(listing.getCurrentSpeakerNames(), listing.speakerIds());
}

TEST(SpeakerManager, MergeRemovalAndPermanence) {
    SpeakerManager manager = chunkedDefaults();
    manager.initializeKnownSpeakers({known("1", 1, true), known("2", 2)});
    // Speaker 1 is permanent, so this merge is refused and both remain.
    manager.mergeSpeaker("1", "2");
    EXPECT_EQ(manager.speakerCount(), 2u);
    // With false as the fourth argument, the merge goes ahead: 1 is folded into 2, which takes the
    // name "Both".
    manager.mergeSpeaker("1", "2", "Both", false);
    EXPECT_EQ(manager.speakerIds(), (std::vector<std::string>{"2"}));
    EXPECT_EQ(manager.getSpeaker("2")->name, "Both");

    // Permanent speakers are never merged away into non-permanent ones.
    SpeakerManager pairs(1.5f, 0.5f, 1, 2);
    pairs.initializeKnownSpeakers({known("a", 1), known("b", 2, true), known("c", 3, true), known("d", 4)});
    for (const auto& pair : pairs.findMergeablePairs()) {
        const bool mergedPermanent = pairs.getSpeaker(pair.speakerToMerge)->isPermanent;
        EXPECT_FALSE(mergedPermanent && !pairs.getSpeaker(pair.destination)->isPermanent);
    }

    SpeakerManager aging = chunkedDefaults();
    aging.initializeKnownSpeakers({known("1", 1), known("2", 2, true), known("3", 3)});
    // Speakers 1 and 2 get an updatedAt five minutes back; 3 keeps its load time.
    aging.upsertSpeaker("1", std::nullopt, embeddingAt(1), 1, {}, 1, std::nullopt,
                        speakerTimestampNow() - std::chrono::minutes(5), false);
    aging.upsertSpeaker("2", std::nullopt, embeddingAt(2), 1, {}, 1, std::nullopt,
                        speakerTimestampNow() - std::chrono::minutes(5), false);
    // Over a 60 s period, 1 is removed. Permanent 2 is kept with true as the second argument, and
    // 3 is still recent.
    aging.removeSpeakersInactive(60.0, true);
    EXPECT_EQ(aging.speakerIds(), (std::vector<std::string>{"2", "3"}));

    // Periods beyond the clock's range are held at its ends; NaN is refused.
    {
        const testing::LogCapture capture;
        aging.removeSpeakersInactive(std::numeric_limits<double>::quiet_NaN(), false);
        EXPECT_EQ(aging.speakerIds(), (std::vector<std::string>{"2", "3"}));
        EXPECT_EQ(capture.lines("error"),
                  (std::vector<std::string>{"SpeakerManager error: Invalid inactivity period: nan"}));
    }
    // Huge and infinite periods reach back before every timestamp, so nobody is inactive.
    aging.removeSpeakersInactive(1e300, false);
    aging.removeSpeakersInactive(std::numeric_limits<double>::infinity(), false);
    EXPECT_EQ(aging.speakerIds(), (std::vector<std::string>{"2", "3"}));
    // A negative period puts the cutoff in the future, so 3 counts as inactive, while permanent 2
    // stays under true.
    aging.removeSpeakersInactive(-1e13, true);
    EXPECT_EQ(aging.speakerIds(), (std::vector<std::string>{"2"}));
    // With false, even permanent speaker 2 is removed.
    aging.removeSpeakersInactive(-std::numeric_limits<double>::infinity(), false);
    EXPECT_TRUE(aging.speakerIds().empty());
}

TEST(SpeakerManager, ReassignSegmentMovesOnceAndRefusesUnknowns) {
    SpeakerManager manager = chunkedDefaults();
    manager.assignSpeaker(embeddingAt(0), 2);
    manager.assignSpeaker(embeddingAt(1), 2);
    // The segment id of speaker 1's only raw embedding, recorded by the first assignment.
    const std::string segment = manager.getSpeaker("1")->rawEmbeddings.front().segmentId;

    // Moving a segment to the speaker that already holds it succeeds but does not duplicate it.
    EXPECT_TRUE(manager.reassignSegment(segment, "1", "1"));
    EXPECT_EQ(manager.getSpeaker("1")->rawEmbeddings.size(), 1u);
    // An unknown segment or an unknown target speaker is refused.
    EXPECT_FALSE(manager.reassignSegment("nope", "1", "1"));
    EXPECT_FALSE(manager.reassignSegment(segment, "1", "9"));
    EXPECT_FALSE(manager.reassignSegment("nope", "1", "2"));

    // A real move leaves speaker 1 with no history, and speaker 2 with its own entry plus the
    // moved one.
    EXPECT_TRUE(manager.reassignSegment(segment, "1", "2"));
    EXPECT_TRUE(manager.getSpeaker("1")->rawEmbeddings.empty());
    EXPECT_EQ(manager.getSpeaker("2")->rawEmbeddings.size(), 2u);
}

TEST(SpeakerManager, GlobalStatsCapTheConfidenceButLogTheRawValue) {
    testing::LogCapture capture;
    SpeakerManager manager = chunkedDefaults();
    // With no speakers, the stats report zero.
    EXPECT_EQ(manager.getGlobalSpeakerStats().totalSpeakers, 0);
    Speaker a = known("1", 1), b = known("2", 2);
    a.updateCount = 5;
    b.updateCount = 30;
    manager.initializeKnownSpeakers({a, b});
    // The raw average 1.75 matches (5 + 30) / 2 / 10; the returned value is capped at 1, while the
    // log keeps 1.75. Durations 1 + 1 give 2.0 s, and loaded speakers carry no raw history.
    const auto stats = manager.getGlobalSpeakerStats();
    EXPECT_EQ(stats.totalSpeakers, 2);
    EXPECT_FLOAT_EQ(stats.averageConfidence, 1);
    EXPECT_TRUE(contains(capture.lines("info"),
                         "Global stats - Speakers: 2, Duration: 2.0s, Avg confidence: 1.75, With history: 0"));
}

}  // namespace
}  // namespace sonvex
