/*
 * Tests the Speaker record and its helpers: normalisation, construction defaults, id-only
 * equality, the raw embedding history with its cap of 50, and the mean and blended main embedding.
 * It also covers merging, SendableSpeaker's numeric ids, and JSON encoding and decoding. Most
 * tests build a speaker directly and add raw embeddings through the raw helper, whose defaults
 * supply the current time and one canonical segment id. The JSON tests encode a speaker, edit the
 * parsed document and decode it again, expecting either every field back or a DecodingError of a
 * given kind.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <limits>

#include "Platform/Json/JsonDecoding.hpp"
#include "SonvexAudio/ChunkedDiarization/Speaker.hpp"

namespace sonvex {
namespace {

using namespace std::chrono_literals;

// An uppercase, hyphenated UUID, the segment id form decoding keeps unchanged.
const std::string segmentA = "11111111-2222-3333-4444-555555555555";

// Defaults fill in the current time and segmentA, so each test passes only what it checks.
RawEmbedding raw(std::vector<float> e, SpeakerTimestamp t = speakerTimestampNow(), std::string id = segmentA) {
    return RawEmbedding(std::move(id), e, t);
}

TEST(L2Normalized, ScalesToUnitLengthAndKeepsZeroAndEmpty) {
    // {3, 4} has length 5, so it scales to {0.6, 0.8}.
    const auto n = l2Normalized({3, 4});
    EXPECT_FLOAT_EQ(n[0], 0.6f);
    EXPECT_FLOAT_EQ(n[1], 0.8f);
    // A zero vector and an empty one come back unchanged.
    EXPECT_EQ(l2Normalized({0, 0}), (std::vector<float>{0, 0}));
    EXPECT_TRUE(l2Normalized({}).empty());
}

TEST(Speaker, InitWithoutIdGivesUuidTextForIdAndName) {
    // Without an id, the speaker takes a 36-character UUID text as both id and name. Its embedding
    // is normalised, and updateCount starts at 1.
    Speaker speaker(std::nullopt, std::nullopt, {3, 4});
    EXPECT_EQ(speaker.id.size(), 36u);
    EXPECT_EQ(speaker.name, speaker.id);
    // Comparing with an uppercased copy shows the UUID contains no lowercase hex digits.
    EXPECT_EQ(speaker.id, [&] {
        std::string upper = speaker.id;
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return upper;
    }());
    EXPECT_EQ(speaker.updateCount, 1);
    EXPECT_TRUE(speaker.rawEmbeddings.empty());
    EXPECT_FLOAT_EQ(speaker.currentEmbedding[0], 0.6f);
    EXPECT_EQ(speaker.createdAt, speaker.updatedAt);
}

TEST(Speaker, EqualityLooksAtTheIdOnly) {
    EXPECT_EQ(Speaker("7", "a", {1, 0}), Speaker("7", "b", {0, 1}));
    EXPECT_NE(Speaker("7", "a", {1, 0}), Speaker("8", "a", {1, 0}));
    // The hash follows the id too, so speakers that compare equal hash alike.
    EXPECT_EQ(std::hash<Speaker>{}(Speaker("7", "a", {1, 0})), std::hash<Speaker>{}(Speaker("7", "b", {0, 1})));
}

TEST(Speaker, WeakRawEmbeddingChangesNothing) {
    // An all-zero raw embedding is ignored: no history entry and no change to updatedAt.
    Speaker speaker("1", std::nullopt, {1, 0}, 0, SpeakerTimestamp(1s), SpeakerTimestamp(1s));
    speaker.addRawEmbedding(RawEmbedding(segmentA, {0, 0}, speakerTimestampNow()));
    EXPECT_TRUE(speaker.rawEmbeddings.empty());
    EXPECT_EQ(speaker.updatedAt, SpeakerTimestamp(1s));
}

TEST(Speaker, HistoryDropsOnlyTheOldestEntryAtCapacity) {
    Speaker speaker("1", std::nullopt, {1, 0});
    // Fifty entries at 0-49 s fill the history; the next add drops only the 0 s entry.
    for (int i = 0; i < 50; ++i) speaker.addRawEmbedding(raw({1, 0}, SpeakerTimestamp(std::chrono::seconds(i))));
    speaker.addRawEmbedding(raw({0, 1}, SpeakerTimestamp(100s)));
    ASSERT_EQ(speaker.rawEmbeddings.size(), 50u);
    EXPECT_EQ(speaker.rawEmbeddings.front().timestamp, SpeakerTimestamp(1s));
    EXPECT_EQ(speaker.rawEmbeddings.back().timestamp, SpeakerTimestamp(100s));

    // A longer history read from storage loses one entry per add, not the excess.
    for (int i = 0; i < 10; ++i) speaker.rawEmbeddings.push_back(raw({1, 0}));
    speaker.addRawEmbedding(raw({1, 0}));
    // Sixty entries before the add, one dropped and one added, so still 60.
    EXPECT_EQ(speaker.rawEmbeddings.size(), 60u);
}

TEST(Speaker, MeanSkipsEmbeddingsOfAnotherLengthAndRemovingTheLastKeepsTheMain) {
    Speaker speaker("1", std::nullopt, {0, 1});
    speaker.addRawEmbedding(raw({1, 0}, speakerTimestampNow(), "A"));
    speaker.addRawEmbedding(raw({0, 0, 1}, speakerTimestampNow(), "B"));
    speaker.addRawEmbedding(raw({0, 1}, speakerTimestampNow(), "C"));
    // The three-value raw embedding is skipped, so the mean is of {1, 0} and {0, 1}, normalised to
    // about 0.707 each.
    EXPECT_NEAR(speaker.currentEmbedding[0], std::sqrt(0.5f), 1e-6);
    EXPECT_NEAR(speaker.currentEmbedding[1], std::sqrt(0.5f), 1e-6);

    Speaker single("2", std::nullopt, {0, 1});
    single.addRawEmbedding(raw({1, 0}, speakerTimestampNow(), "A"));
    // Removal succeeds once; a second removal of the same segment reports false.
    ASSERT_TRUE(single.removeRawEmbedding("A"));
    EXPECT_FALSE(single.removeRawEmbedding("A"));
    // With the history empty, the main embedding stays the last mean, {1, 0}, rather than going
    // back to the constructor's {0, 1}.
    EXPECT_EQ(single.currentEmbedding, (std::vector<float>{1, 0}));
}

TEST(Speaker, UpdateMainEmbeddingBlendsAndCountsEvenAcrossLengths) {
    Speaker speaker("1", std::nullopt, {1, 0});
    speaker.addRawEmbedding(raw({1, 0}));
    speaker.updateMainEmbedding(2, {0, 1}, "S", 0.9f);
    // mean {0.5, 0.5} normalised, then 0.9 of it + 0.1 of {0, 1}, normalised.
    const float m = std::sqrt(0.5f);
    const auto expected = l2Normalized({0.9f * m, 0.9f * m + 0.1f});
    EXPECT_NEAR(speaker.currentEmbedding[0], expected[0], 1e-6);
    EXPECT_NEAR(speaker.currentEmbedding[1], expected[1], 1e-6);
    EXPECT_EQ(speaker.updateCount, 2);
    EXPECT_FLOAT_EQ(speaker.duration, 2);

    // An update of another length is still stored in the history and still counts duration and
    // updates, but leaves the two-value main embedding as it was.
    speaker.updateMainEmbedding(1, {0, 0, 1}, "T", 0.9f);
    EXPECT_EQ(speaker.rawEmbeddings.size(), 3u);
    EXPECT_EQ(speaker.currentEmbedding.size(), 2u);
    EXPECT_EQ(speaker.updateCount, 3);
    EXPECT_FLOAT_EQ(speaker.duration, 3);
}

TEST(Speaker, MergeKeepsTheNewestFiftyOrEverythingInOrder) {
    struct Case {
        int receiver, other;
        std::size_t kept;
    };
    // 30 + 30 entries exceed 50, so only the newest fifty are kept; 20 + 10 fit and are all kept.
    for (const Case c : {Case{30, 30, 50}, Case{20, 10, 30}}) {
        Speaker a("1", "A", {1, 0}), b("2", "B", {0, 1});
        for (int i = 0; i < c.receiver; ++i)
            a.rawEmbeddings.push_back(raw({1, 0}, SpeakerTimestamp(std::chrono::seconds(2 * i))));
        for (int i = 0; i < c.other; ++i)
            b.rawEmbeddings.push_back(raw({0, 1}, SpeakerTimestamp(std::chrono::seconds(2 * i + 1))));
        a.duration = 1;
        b.duration = 2;
        b.updateCount = 4;
        // Durations add to 1 + 2 = 3 and update counts to 1 + 4 = 5; the receiver keeps its own
        // name.
        a.mergeWith(b);
        ASSERT_EQ(a.rawEmbeddings.size(), c.kept);
        EXPECT_FLOAT_EQ(a.duration, 3);
        EXPECT_EQ(a.updateCount, 5);
        EXPECT_EQ(a.name, "A");
        if (c.kept == 50) {
            // Receiver times are the even seconds 0-58 and the other's the odd seconds 1-59. The
            // newest fifty run from 59 s down to 10 s, newest first.
            EXPECT_EQ(a.rawEmbeddings.front().timestamp, SpeakerTimestamp(59s));
            EXPECT_EQ(a.rawEmbeddings.back().timestamp, SpeakerTimestamp(10s));
        } else {
            // When all fit, the receiver's entries come first, from 0 s, and the other's last
            // entry, 19 s, ends the list.
            EXPECT_EQ(a.rawEmbeddings.front().timestamp, SpeakerTimestamp(0s));
            EXPECT_EQ(a.rawEmbeddings.back().timestamp, SpeakerTimestamp(19s));
        }
    }
}

TEST(SendableSpeaker, NumericIdsAreReadAndOthersHashedNonNegative) {
    struct Case {
        const char* id;
        std::optional<std::int64_t> expected;
    };
    // Decimal ids with an optional sign are read as numbers. Text, empty ids and values beyond 64
    // bits are hashed to a non-negative number instead.
    for (const Case c : {Case{"7", 7}, Case{"+7", 7}, Case{"-7", -7}, Case{"7a", std::nullopt}, Case{"", std::nullopt},
                         Case{"99999999999999999999", std::nullopt}}) {
        Speaker speaker(std::string(c.id), std::string(), {1, 0});
        const SendableSpeaker snapshot = speaker.toSendable();
        if (c.expected) {
            EXPECT_EQ(snapshot.id, *c.expected) << c.id;
        } else {
            EXPECT_GE(snapshot.id, 0) << c.id;
        }
    }
    Speaker seven("7", std::string(), {1, 0});
    EXPECT_EQ(SendableSpeaker(seven).label(), "Speaker #7");
    // The smallest 64-bit value parses without overflow.
    EXPECT_EQ(numericSpeakerId("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
}

TEST(SpeakerJson, RoundTripKeepsEveryFieldAsStored) {
    // Microsecond timestamps check that encoding keeps full precision.
    Speaker speaker("3", "Ada", {3, 4}, 2.5f, SpeakerTimestamp(std::chrono::microseconds(1'765'000'000'123'456)),
                    SpeakerTimestamp(std::chrono::microseconds(1'765'000'100'000'001)), true);
    speaker.updateCount = 9;
    // Not normalised and longer than the history cap: kept as stored.
    speaker.currentEmbedding = {3, 4};
    for (int i = 0; i < 60; ++i)
        speaker.rawEmbeddings.push_back(raw({1, 2}, SpeakerTimestamp(std::chrono::microseconds(123'456'789 + i))));

    // Round trip through text: the unnormalised embedding and all 60 history entries, past the
    // cap, come back as stored.
    const Speaker read = Speaker::fromJsonText(speaker.toJsonText());
    EXPECT_EQ(read.id, speaker.id);
    EXPECT_EQ(read.name, speaker.name);
    EXPECT_EQ(read.currentEmbedding, (std::vector<float>{3, 4}));
    EXPECT_EQ(read.duration, speaker.duration);
    EXPECT_EQ(read.createdAt, speaker.createdAt);
    EXPECT_EQ(read.updatedAt, speaker.updatedAt);
    EXPECT_EQ(read.updateCount, 9);
    EXPECT_EQ(read.rawEmbeddings, speaker.rawEmbeddings);
    EXPECT_TRUE(read.isPermanent);
    EXPECT_EQ(read.rawEmbeddings.front().segmentId, segmentA);
}

TEST(SpeakerJson, DecodingFailsOnMissingKeysWrongTypesAndNonCanonicalUuids) {
    Speaker speaker("3", "Ada", {1, 0});
    speaker.rawEmbeddings.push_back(raw({1, 0}));
    const nlohmann::json good = nlohmann::json::parse(speaker.toJsonText());

    auto lowerCase = good;
    // A lowercase segment id is accepted and uppercased on decoding, and an unknown key is
    // ignored.
    lowerCase["rawEmbeddings"][0]["segmentId"] = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";
    lowerCase["extra"] = 1;
    EXPECT_EQ(Speaker::fromJsonText(lowerCase.dump()).rawEmbeddings[0].segmentId,
              "AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE");

    using Kind = platform::json::DecodingError::Kind;
    struct Case {
        const char* name;
        std::function<void(nlohmann::json&)> change;
        Kind kind;
    };
    // Missing keys, wrong JSON types, UUIDs not in hyphenated hex form, and a timestamp outside
    // the clock's range each map to their own error kind.
    const std::vector<Case> cases{
        {"no isPermanent", [](auto& j) { j.erase("isPermanent"); }, Kind::keyNotFound},
        {"no timestamp", [](auto& j) { j["rawEmbeddings"][0].erase("timestamp"); }, Kind::keyNotFound},
        {"name a number", [](auto& j) { j["name"] = 4; }, Kind::typeMismatch},
        {"count a fraction", [](auto& j) { j["updateCount"] = 1.5; }, Kind::typeMismatch},
        {"embedding of text", [](auto& j) { j["currentEmbedding"] = {"a"}; }, Kind::typeMismatch},
        {"uuid without hyphens",
         [](auto& j) { j["rawEmbeddings"][0]["segmentId"] = "AAAAAAAABBBBCCCCDDDDEEEEEEEEEEEE"; }, Kind::dataCorrupted},
        {"uuid with braces",
         [](auto& j) { j["rawEmbeddings"][0]["segmentId"] = "{AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEE}"; },
         Kind::dataCorrupted},
        {"uuid not hex", [](auto& j) { j["rawEmbeddings"][0]["segmentId"] = "GAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE"; },
         Kind::dataCorrupted},
        {"timestamp beyond range", [](auto& j) { j["createdAt"] = 1e300; }, Kind::dataCorrupted},
    };
    // Each case edits its own copy of the good document. Decoding must throw a DecodingError of
    // the listed kind; returning normally counts as a failure.
    for (const Case& c : cases) {
        auto document = good;
        c.change(document);
        try {
            Speaker::fromJsonText(document.dump());
            ADD_FAILURE() << c.name;
        } catch (const platform::json::DecodingError& error) {
            EXPECT_EQ(error.kind(), c.kind) << c.name << ": " << error.what();
        }
    }
}

}  // namespace
}  // namespace sonvex
