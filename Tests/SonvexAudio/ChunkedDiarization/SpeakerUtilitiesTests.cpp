/*
 * Checks the SpeakerUtilities helpers that turn speaker embeddings into distances, validity
 * verdicts, assignment decisions, new speakers, bounded embedding histories, merges and means.
 * Most tests walk a table of cases. Where a helper reports through the log, a LogCapture opened
 * for that case collects its lines, and contains searches them by substring. Failures show up in
 * two forms: an infinite distance for embeddings that cannot be compared, and an empty result (or
 * a failure alternative) for values that cannot be built.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "SonvexAudio/ChunkedDiarization/SpeakerUtilities.hpp"
#include "Tests/Support/Log/LogCapture.hpp"

namespace sonvex {
namespace {

namespace su = SpeakerUtilities;
// Sentinel distance for embeddings that cannot be compared; EXPECT_EQ works on it because infinity
// compares equal to itself.
constexpr float inf = std::numeric_limits<float>::infinity();

// Substring match, so a test can name just part of a logged line; an empty capture gives false.
bool contains(const std::vector<std::string>& lines, const std::string& text) {
    for (const auto& line : lines)
        if (line.find(text) != std::string::npos) return true;
    return false;
}

// Distance is one minus the cosine: equal directions give 0 even at different lengths ({2,0}
// against {3,0}), right angles give 1 and opposite directions give 2. A length mismatch (two empty
// vectors included) and a vector whose magnitude is zero or NaN all give infinity, each with its
// own log line.
TEST(CosineDistance, CasesAndTheirLogLines) {
    struct Case {
        std::vector<float> a, b;
        float expected;
        const char* log;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<Case> cases{
        {{0.6f, 0.8f}, {0.6f, 0.8f}, 0, nullptr},
        {{1, 0}, {0, 1}, 1, nullptr},
        {{1, 0}, {-1, 0}, 2, nullptr},
        {{2, 0}, {3, 0}, 0, nullptr},
        {{1, 0}, {1, 0, 0}, inf, "Invalid embeddings: a.count=2, b.count=3"},
        {{}, {}, inf, "Invalid embeddings: a.count=0, b.count=0"},
        {{0, 0}, {1, 0}, inf, "Zero magnitude embedding detected"},
        {{nan, 0}, {1, 0}, inf, "Zero magnitude embedding detected"},
    };
    for (const Case& c : cases) {
        // A fresh capture per case keeps one case's log lines from satisfying the next case's
        // check.
        testing::LogCapture capture;
        const float d = su::cosineDistance(c.a, c.b);
        // Infinite expectations are compared exactly, since EXPECT_NEAR on two infinities
        // subtracts them into NaN and fails.
        if (std::isinf(c.expected)) {
            EXPECT_EQ(d, inf);
        } else {
            EXPECT_NEAR(d, c.expected, 1e-6);
        }
        if (c.log) {
            EXPECT_TRUE(contains(capture.lines(), c.log)) << c.log;
        }
    }
}

// With a 0.1 minimum magnitude, the expected messages fix the order of checks: empty first, then
// magnitude, then finiteness. {1, inf} has infinite magnitude, passes the magnitude check and
// fails on Inf. {1, nan} has a NaN magnitude and is already rejected as low magnitude, printed as
// "nan".
TEST(ValidateEmbedding, TestsInOrderWithTheirMessages) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        std::vector<float> e;
        bool valid;
        const char* log;
    };
    for (const Case& c : {Case{{}, false, "SpeakerUtilities error: Empty embedding"},
                          Case{{0.05f, 0}, false, "SpeakerUtilities warning: Low magnitude embedding: 0.05"},
                          Case{{1, inf}, false, "SpeakerUtilities error: Embedding contains NaN or Inf"},
                          Case{{1, nan}, false, "Low magnitude embedding: nan"}, Case{{1, 0}, true, nullptr}}) {
        testing::LogCapture capture;
        EXPECT_EQ(su::validateEmbedding(c.e, 0.1f), c.valid);
        if (c.log) {
            EXPECT_TRUE(contains(capture.lines(), c.log)) << c.log;
        }
    }
}

// The table brackets the preset's thresholds instead of naming them: 0.1 is assigned even for a
// 0.5 s segment but does not update the speaker; 0.3 with 5 s assigns and updates; 0.5 with 5 s
// assigns without updating; 0.5 with 0.5 s is refused as too short; 0.7 with 5 s is refused as too
// far.
TEST(ShouldAssignSpeaker, RuleTableUnderTheDesktopPreset) {
    struct Case {
        float distance, duration;
        bool assign, update;
        const char* reason;
    };
    for (const Case& c :
         {Case{0.1f, 0.5f, true, false, "Very high confidence match"},
          Case{0.3f, 5, true, true, "Sufficient confidence and duration"},
          Case{0.5f, 5, true, false, "Sufficient confidence and duration"},
          Case{0.5f, 0.5f, false, false, "Duration too short"}, Case{0.7f, 5, false, false, "Distance too far"}}) {
        const auto decision = su::shouldAssignSpeaker(c.distance, c.duration, su::AssignmentConfig::current());
        EXPECT_EQ(decision.shouldAssign, c.assign) << c.distance;
        EXPECT_EQ(decision.shouldUpdate, c.update) << c.distance;
        EXPECT_EQ(decision.reason, c.reason);
        // Confidence is one minus distance in every row, refused rows included, e.g. 0.7 for a
        // distance of 0.3.
        EXPECT_FLOAT_EQ(decision.confidence, 1 - c.distance);
    }
}

// Under the macOS preset a duration equal to the 4.0 s minimum passes, so the bound is inclusive,
// while 2.5 s fails with a reason naming both numbers. Without a given name the speaker is called
// "Speaker " plus its id. The stored embedding is normalised: {3, 4} has length 5, so its first
// entry becomes 0.6.
TEST(SpeakerCreation, ValidatesDurationInclusiveAndEmbeddingQuality) {
    const auto config = su::AssignmentConfig::macOS();
    auto ok = su::validateSpeakerCreation("4", std::nullopt, 4.0f, {3, 4}, config);
    ASSERT_TRUE(std::holds_alternative<su::SpeakerCreationParams>(ok));
    EXPECT_EQ(std::get<su::SpeakerCreationParams>(ok).name, "Speaker 4");
    EXPECT_FLOAT_EQ(std::get<su::SpeakerCreationParams>(ok).embedding[0], 0.6f);

    auto shortOne = su::validateSpeakerCreation("4", std::nullopt, 2.5f, {3, 4}, config);
    EXPECT_EQ(std::get<su::SpeakerCreationFailure>(shortOne).reason, "Duration 2.5 < minimum 4.0");

    testing::LogCapture capture;
    // createSpeaker reports failure as an empty result plus an error line carrying the validation
    // reason; on success it keeps the given name and the speaker is not permanent.
    EXPECT_FALSE(su::createSpeaker("4", "n", 5, {0, 0}, config));
    EXPECT_TRUE(contains(capture.lines("error"), "Failed to create speaker: Invalid embedding: failed quality checks"));
    const auto speaker = su::createSpeaker("4", "n", 5, {3, 4}, config);
    ASSERT_TRUE(speaker);
    EXPECT_EQ(speaker->name, "n");
    EXPECT_FALSE(speaker->isPermanent);
}

TEST(SpeakerUtilitiesHistory, CapacityRulesAndRefusals) {
    std::vector<RawEmbedding> list;
    // Fifty entries with segment ids "0" to "49", in that order, fill the history exactly to the
    // capacity of 50.
    for (int i = 0; i < 50; ++i) list.emplace_back(std::to_string(i), std::vector<float>{1, 0}, speakerTimestampNow());
    // Adding to a full history drops the front entry, segment "0", so the size stays 50 and "1"
    // moves to the front.
    auto full = su::addRawEmbedding(list, "new", {0, 1}, speakerTimestampNow(), 50);
    ASSERT_TRUE(full);
    EXPECT_EQ(full->updated.size(), 50u);
    EXPECT_EQ(full->updated.front().segmentId, "1");

    const std::vector<RawEmbedding> one(list.begin(), list.begin() + 1), two(list.begin(), list.begin() + 2);
    // Recalculation is requested when the history already held two entries, but not when it held
    // one.
    EXPECT_FALSE(su::addRawEmbedding(one, "n", {0, 1}, speakerTimestampNow(), 50)->shouldRecalculate);
    EXPECT_TRUE(su::addRawEmbedding(two, "n", {0, 1}, speakerTimestampNow(), 50)->shouldRecalculate);

    testing::LogCapture capture;
    // A capacity of zero and a zero-magnitude embedding are both refused with an empty result; the
    // bad embedding also logs a warning naming its segment.
    EXPECT_FALSE(su::addRawEmbedding({}, "n", {0, 1}, speakerTimestampNow(), 0));
    EXPECT_FALSE(su::addRawEmbedding({}, "n", {0, 0}, speakerTimestampNow(), 5));
    EXPECT_TRUE(contains(capture.lines("warning"), "Invalid embedding for segment n"));
    EXPECT_FALSE(capture.lines("error").empty());

    // Removing by segment id returns the shrunken list and asks for recalculation; an unknown id
    // leaves removed false.
    const auto removed = su::removeRawEmbedding(two, "0");
    EXPECT_EQ(removed.updated.size(), 1u);
    EXPECT_TRUE(removed.shouldRecalculate);
    EXPECT_FALSE(su::removeRawEmbedding(two, "x").removed);
}

TEST(SpeakerUtilitiesMerge, KeepsNewestAndRefusesCapacityBelowOne) {
    std::vector<RawEmbedding> a, b;
    // Speaker a's thirty entries sit at even seconds 0 to 58 and b's at odd seconds 1 to 59, so
    // the sixty interleave strictly by time.
    for (int i = 0; i < 30; ++i) {
        a.emplace_back("a", std::vector<float>{1, 0}, SpeakerTimestamp(std::chrono::seconds(2 * i)));
        b.emplace_back("b", std::vector<float>{0, 1}, SpeakerTimestamp(std::chrono::seconds(2 * i + 1)));
    }
    // Capacity 50 keeps 50 of the 60. Since the front holds 59 s, the latest of all, the merged
    // list runs newest first; durations add, 1 + 2 = 3.
    const auto merged = su::mergeSpeakers(a, 1, b, 2, 50);
    ASSERT_EQ(merged.mergedRaw.size(), 50u);
    EXPECT_EQ(merged.mergedRaw.front().timestamp, SpeakerTimestamp(std::chrono::seconds(59)));
    EXPECT_FLOAT_EQ(merged.mergedDuration, 3);
    ASSERT_TRUE(merged.newMainEmbedding);

    testing::LogCapture capture;
    // Capacity zero is refused with an error line, yet the result still carries all sixty entries,
    // untrimmed.
    const auto refused = su::mergeSpeakers(a, 1, b, 2, 0);
    EXPECT_EQ(refused.mergedRaw.size(), 60u);
    EXPECT_FALSE(capture.lines("error").empty());
}

TEST(SpeakerUtilitiesMean, AverageAndUpdateEmbedding) {
    // The mean of {1,0} and {0,1} is {0.5,0.5}, normalised to about 0.7071 per entry. A vector
    // whose length differs from the first is left out, so the second call returns {1,0}; no
    // vectors give an empty result.
    const auto mean = su::averageEmbeddings({{1, 0}, {0, 1}});
    EXPECT_NEAR((*mean)[0], 0.7071f, 1e-4);
    EXPECT_EQ(*su::averageEmbeddings({{1, 0}, {1, 0, 0}}), (std::vector<float>{1, 0}));
    EXPECT_FALSE(su::averageEmbeddings({}));

    // Both inputs are normalised before blending: 0.9 of {1,0} plus 0.1 of {0,1} gives {0.9,0.1},
    // and the first entry of that, normalised, is 0.9 over its length. Mismatched lengths give an
    // empty result.
    const auto updated = su::updateEmbedding({2, 0}, {0, 3}, 0.9f);
    EXPECT_NEAR((*updated)[0], 0.9f / std::hypot(0.9f, 0.1f), 1e-6);
    EXPECT_FALSE(su::updateEmbedding({1, 0}, {1, 0, 0}, 0.9f));

    // Durations add, 1 + 2 = 3, and an empty history asks for no recalculation. The same call with
    // a 0.5 s segment in place of 2 s is refused.
    const auto result = su::updateSpeakerWithSegment({1, 0}, {}, 1, 2, {0, 2}, "S", 0.5f, 1);
    ASSERT_TRUE(result);
    EXPECT_FLOAT_EQ(result->updatedDuration, 3);
    EXPECT_FALSE(result->shouldRecalculate);
    EXPECT_FALSE(su::updateSpeakerWithSegment({1, 0}, {}, 1, 0.5f, {0, 2}, "S", 0.5f, 1));
}

TEST(FindClosestSpeaker, EarliestOfEqualDistancesWins) {
    // {1,1} and {1,-1} lie at the same angle from {1,0}, so their distances tie and the first
    // listed, "a", wins. The zero vector "c" cannot be compared and does not win. With no
    // candidates the distance stays infinite.
    const std::vector<Speaker> candidates{Speaker("a", std::nullopt, {1, 1}), Speaker("b", std::nullopt, {1, -1}),
                                          Speaker("c", std::nullopt, {0, 0})};
    const auto closest = su::findClosestSpeaker({1, 0}, candidates);
    ASSERT_TRUE(closest.speaker);
    EXPECT_EQ(closest.speaker->id, "a");
    EXPECT_EQ(su::findClosestSpeaker({1, 0}, {}).distance, inf);
}

}  // namespace
}  // namespace sonvex
