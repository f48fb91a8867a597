// Nemotron 3.5 Zaruzuvozu Dare results: the word's JSON both ways, speaker
// turns, text and speed.
#include <gtest/gtest.h>

#include "Platform/Json/JsonDecoding.hpp"
#include "SonvexAudio/OtherRecognition/NemotronTranscribeLiteResult.hpp"

namespace sonvex {
namespace {

using Word = NemotronTranscribeLiteWord;
using Result = NemotronTranscribeLiteResult;

TEST(TranscribeLiteWordTest, EncodesWithSortedKeysAndNoAbsentSpeaker) {
    EXPECT_EQ((Word{"hi", 1.5, std::nullopt}).encodeJson(), R"({"start":1.5,"text":"hi"})");
    EXPECT_EQ((Word{"h\u00e9", 0.0, 3}).encodeJson(), R"({"speaker":3,"start":0,"text":"hé"})");
}

// Each case is checked twice: decoded from the hand-written JSON, then decoded again from its own
// encoding. So a null speaker must decode like an absent one, key order must not matter, and
// unknown keys such as "end" and "extra" must be skipped.
TEST(TranscribeLiteWordTest, DecodesWhatItEncodesAndToleratesNullAndOtherKeys) {
    struct Case {
        const char* json;
        Word word;
    };
    const std::vector<Case> cases = {
        {R"({"text": "hi", "start": 1.5, "speaker": null})", {"hi", 1.5, std::nullopt}},
        {R"({"text": "hi", "start": 1.5})", {"hi", 1.5, std::nullopt}},
        {R"({"text": "", "start": 0, "speaker": 7, "end": 2.0, "extra": [1]})", {"", 0.0, 7}},
        {R"({"start": 0.08, "text": "\u2581x", "speaker": 0})", {"\u2581x", 0.08, 0}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Word::decodeJson(c.json), c.word) << c.json;
        EXPECT_EQ(Word::decodeJson(c.word.encodeJson()), c.word) << c.json;
    }
}

// Each refusal maps to a DecodingError kind. A missing text or start gives keyNotFound. A wrong
// JSON type gives typeMismatch, including a non-integer speaker such as 1.5 and a top-level array.
// A null start gives valueNotFound. Truncated JSON gives dataCorrupted. ADD_FAILURE records a
// decode that should have thrown and lets the loop go on to the remaining cases.
TEST(TranscribeLiteWordTest, RefusesWordsWithoutTextOrStartOrOfAnotherShape) {
    using Kind = platform::json::DecodingError::Kind;
    struct Case {
        const char* json;
        Kind kind;
    };
    const std::vector<Case> cases = {
        {R"({"start": 1})", Kind::keyNotFound},
        {R"({"text": "a"})", Kind::keyNotFound},
        {R"({"text": 1, "start": 1})", Kind::typeMismatch},
        {R"({"text": "a", "start": "1"})", Kind::typeMismatch},
        {R"({"text": "a", "start": 1, "speaker": 1.5})", Kind::typeMismatch},
        {R"({"text": "a", "start": null})", Kind::valueNotFound},
        {R"(["text", "start"])", Kind::typeMismatch},
        {R"({"text": "a", "start": 1)", Kind::dataCorrupted},
    };
    for (const auto& c : cases) {
        try {
            Word::decodeJson(c.json);
            ADD_FAILURE() << "decoded " << c.json;
        } catch (const platform::json::DecodingError& error) {
            EXPECT_EQ(error.kind(), c.kind) << c.json << ": " << error.what();
        }
    }
}

// turns() groups runs of consecutive words with the same speaker, and nullopt counts as a speaker
// value of its own. So {0, 0, 1, 0} gives three turns, because the two runs of speaker 0 are not
// adjacent and are not merged.
TEST(TranscribeLiteResultTest, TurnsSplitWhereTheSpeakerChanges) {
    const auto words = [](std::vector<std::optional<int>> speakers) {
        std::vector<Word> list;
        for (std::size_t index = 0; index < speakers.size(); ++index) {
            // Word i is "w<i>" starting at 0.5·i seconds, so each turn's start can be checked
            // against the start of its first word.
            list.push_back({"w" + std::to_string(index), 0.5 * static_cast<double>(index), speakers[index]});
        }
        return list;
    };
    struct Case {
        std::vector<std::optional<int>> speakers;
        std::vector<std::pair<std::optional<int>, std::string>> turns;
    };
    const std::vector<Case> cases = {
        {{0, 0, 1, 0}, {{0, "w0 w1"}, {1, "w2"}, {0, "w3"}}},
        {{std::nullopt, std::nullopt, std::nullopt}, {{std::nullopt, "w0 w1 w2"}}},
        {{std::nullopt, 0, std::nullopt}, {{std::nullopt, "w0"}, {0, "w1"}, {std::nullopt, "w2"}}},
        {{2}, {{2, "w0"}}},
        {{}, {}},
    };
    for (const auto& c : cases) {
        Result result;
        result.words = words(c.speakers);
        const auto turns = result.turns();
        ASSERT_EQ(turns.size(), c.turns.size());
        // `first` is the index of the current turn's first word. Each turn's start must equal that
        // word's start, and the word counts must add up to the total, so the turns split the words
        // in order with none dropped or repeated.
        std::size_t first = 0;
        for (std::size_t index = 0; index < turns.size(); ++index) {
            EXPECT_EQ(turns[index].speaker, c.turns[index].first);
            EXPECT_EQ(turns[index].text(), c.turns[index].second);
            EXPECT_DOUBLE_EQ(turns[index].start, result.words[first].start);
            first += turns[index].words.size();
        }
        EXPECT_EQ(first, result.words.size());
    }
}

// rtfx() is durationSeconds divided by timings.totalSeconds: 12 / 3 = 4. With a total of zero it
// returns 0.0 instead of dividing. text() joins the word texts with single spaces.
TEST(TranscribeLiteResultTest, TextAndSpeedOfAResult) {
    Result empty;
    empty.durationSeconds = 12.0;
    EXPECT_EQ(empty.text(), "");
    EXPECT_TRUE(empty.turns().empty());
    EXPECT_EQ(empty.rtfx(), 0.0);
    empty.timings.totalSeconds = 3.0;
    EXPECT_DOUBLE_EQ(empty.rtfx(), 4.0);

    Result spoken;
    spoken.words = {{"hello", 0.0, {}}, {"world", 1.0, {}}};
    EXPECT_EQ(spoken.text(), "hello world");
}

}  // namespace
}  // namespace sonvex
