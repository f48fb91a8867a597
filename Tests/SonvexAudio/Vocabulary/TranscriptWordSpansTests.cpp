// Placing the rescorer's words in the transcript text by UTF-8 byte ranges.
#include "SonvexAudio/Vocabulary/VocabularyRescorer.hpp"

#include <gtest/gtest.h>

namespace sonvex {
namespace {

using R = VocabularyRescorer;

TEST(TranscriptWordSpansTest, SubstringByBytes) {
    const std::string text = "h\u00E9llo";  // é takes bytes 1 and 2
    struct Case {
        int lower;
        int upper;
        std::optional<std::string> result;
    };
    const Case cases[] = {
        {0, 1, "h"},          {0, 3, "h\u00E9"},    {0, 6, text},          {3, 3, ""},
        {0, 2, std::nullopt},  // inside é
        {2, 3, std::nullopt}, {0, 7, std::nullopt}, {-1, 2, std::nullopt}, {3, 1, std::nullopt},
    };
    for (const auto& [lower, upper, result] : cases)
        EXPECT_EQ(R::substring(text, {lower, upper}), result) << lower << ".." << upper;
    // A combining accent belongs to the character before it.
    EXPECT_EQ(R::substring("e\u0301x", {0, 1}), std::nullopt);
    EXPECT_EQ(R::substring("e\u0301x", {0, 3}), "e\u0301");
    EXPECT_EQ(R::substring("a\xFF", {0, 1}), std::nullopt);
}

TEST(TranscriptWordSpansTest, CoreRangesTrimQuotesAndClausePunctuation) {
    struct Case {
        std::string word;
        std::optional<IndexRange> core;
    };
    const Case cases[] = {
        {"\u201CHello,\u201D", IndexRange{3, 8}},
        {"\u00ABCiao\u00BB", IndexRange{2, 6}},
        {"\"quoted.\"", IndexRange{1, 7}},
        {"(hi)", std::nullopt},
        {"A+", IndexRange{0, 2}},
        {"#tag", IndexRange{0, 4}},
        {"hi!", std::nullopt},
        {"$5", IndexRange{0, 2}},
        {"end\u3002", IndexRange{0, 3}},
        {"\u300Cword\u300D", IndexRange{3, 7}},
        {"\u201C\u201D", std::nullopt},
        {"...", std::nullopt},
        {"\u0301", std::nullopt},  // a mark alone is no edge
        {"don\u2019t", IndexRange{0, 7}},
    };
    for (const auto& [word, core] : cases) EXPECT_EQ(R::coreUTF8Range(word, 0, word.size()), core) << word;
    // Offsets inside the text, out of order, or inside a character.
    const std::string text = "say \u201Chello\u201D now";
    EXPECT_EQ(R::coreUTF8Range(text, 4, 15), (IndexRange{7, 12}));
    EXPECT_EQ(R::coreUTF8Range(text, 15, 4), std::nullopt);
    EXPECT_EQ(R::coreUTF8Range(text, 5, 15), std::nullopt);
    EXPECT_EQ(R::coreUTF8Range(text, 4, 99), std::nullopt);

    EXPECT_TRUE(R::isWordEdgeCharacter("x"));
    EXPECT_TRUE(R::isWordEdgeCharacter("7"));
    EXPECT_TRUE(R::isWordEdgeCharacter("\u2019"));
    EXPECT_TRUE(R::isWordEdgeCharacter("+\u0301"));  // a math symbol with a mark
    EXPECT_FALSE(R::isWordEdgeCharacter("!"));
    EXPECT_FALSE(R::isWordEdgeCharacter(""));
}

TEST(TranscriptWordSpansTest, AlignWordsPlacesEachWordOnceOrNotAtAll) {
    using Ranges = std::vector<std::optional<IndexRange>>;
    const auto none = [](std::size_t n) { return Ranges(n); };
    struct Case {
        std::vector<std::string> words;
        std::string text;
        Ranges ranges;
    };
    const Case cases[] = {
        {{"hello", "world"}, "Hello, world", none(2)},  // case-sensitive
        {{"Hello,", "world"}, "Hello, world", {IndexRange{0, 5}, IndexRange{7, 12}}},
        {{"a", "b"}, "a -- b", {IndexRange{0, 1}, IndexRange{5, 6}}},
        {{"a", "-", "b"}, "a -- b", none(3)},  // the dash fits twice
        {{}, "anything", {}},
        {{"a", ""}, "a", none(2)},
        {{"a"}, "a b", none(1)},           // a letter after the last word
        {{"b"}, "a b", none(1)},           // a letter before the first
        {{"hi!"}, "hi!", {std::nullopt}},  // placed, but no core
        {{"\u201CHi,\u201D", "you"}, " \u201CHi,\u201D you.", {IndexRange{4, 6}, IndexRange{11, 14}}},
        {{"caf\u00E9"}, "cafe\u0301", none(1)},                        // no canonical folding
        {{"e"}, "e\u0301", none(1)},                                   // never ends inside a character
        {{"na", "na"}, "nana", {IndexRange{0, 2}, IndexRange{2, 4}}},  // words may touch
        {{"x", "y"}, "x\xFF y", none(2)},                              // malformed text
    };
    for (const auto& [words, text, ranges] : cases) {
        std::string shown;
        for (const auto& word : words) shown += "[" + word + "]";
        EXPECT_EQ(R::alignWords(words, text), ranges) << shown << " in " << text;
    }
}

TEST(TranscriptWordSpansTest, AlignmentSearchStaysBounded) {
    // More dashes to place than the text holds, and no letter to anchor
    // any of them: every state fails, and each is searched once.
    const std::vector<std::string> words(100, "-");
    std::string text;
    for (int i = 0; i < 80; ++i) text += "- ";
    EXPECT_EQ(R::alignWords(words, text), std::vector<std::optional<IndexRange>>(100));

    std::vector<std::string> many;
    std::string transcript;
    for (int i = 0; i < 2000; ++i) {
        many.push_back("w" + std::to_string(i) + ",");
        transcript += "w" + std::to_string(i) + ", ";
    }
    const auto ranges = R::alignWords(many, transcript);
    ASSERT_EQ(ranges.size(), many.size());
    const int size = static_cast<int>(transcript.size());
    EXPECT_EQ(ranges.front(), (IndexRange{0, 2}));
    EXPECT_EQ(ranges.back(), (IndexRange{size - 7, size - 2}));
}

}  // namespace
}  // namespace sonvex
