// Placing the rescorer's words in the transcript text by UTF-8 byte ranges.
#include "SonvexAudio/Vocabulary/VocabularyRescorer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <random>
#include <string>
#include <vector>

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

// Every placement of the words in an ASCII text, up to two, by plain
// recursion: a word may start anywhere from the cursor up to and including
// the first letter or number, and nothing but punctuation and spaces may
// follow the last word.
void place(const std::vector<std::string>& words, const std::string& text, std::size_t word, std::size_t cursor,
           std::vector<IndexRange>& path, std::vector<std::vector<IndexRange>>& placements) {
    if (placements.size() >= 2) return;
    if (word == words.size()) {
        if (std::none_of(text.begin() + static_cast<std::ptrdiff_t>(cursor), text.end(),
                         [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }))
            placements.push_back(path);
        return;
    }
    const std::string& w = words[word];
    for (std::size_t p = cursor; p < text.size(); ++p) {
        if (text.compare(p, w.size(), w) == 0) {
            path.push_back({static_cast<int>(p), static_cast<int>(p + w.size())});
            place(words, text, word + 1, p + w.size(), path, placements);
            path.pop_back();
        }
        if (std::isalnum(static_cast<unsigned char>(text[p]))) break;
    }
}

TEST(TranscriptWordSpansTest, AlignmentAgreesWithEveryPlacementOnRandomTexts) {
    const std::vector<std::string> pieces = {"a", "b", "-", " ", ",", "ab", "a-", "--"};
    std::mt19937 random(6133);
    std::uniform_int_distribution<std::size_t> piece(0, pieces.size() - 1);
    std::uniform_int_distribution<int> textLength(0, 9);
    std::uniform_int_distribution<int> wordCount(1, 4);
    int placedOnce = 0;
    for (int round = 0; round < 4000; ++round) {
        std::string text;
        for (int i = textLength(random); i > 0; --i) text += pieces[piece(random)];
        std::vector<std::string> words;
        for (int i = wordCount(random); i > 0; --i) {
            std::string w = pieces[piece(random)];
            if (w == " ") w = ",";
            words.push_back(w);
        }
        std::vector<IndexRange> path;
        std::vector<std::vector<IndexRange>> placements;
        place(words, text, 0, 0, path, placements);
        std::vector<std::optional<IndexRange>> expected(words.size());
        if (placements.size() == 1) {
            ++placedOnce;
            for (std::size_t i = 0; i < words.size(); ++i) {
                expected[i] = R::coreUTF8Range(text, static_cast<std::size_t>(placements[0][i].lowerBound),
                                               static_cast<std::size_t>(placements[0][i].upperBound));
            }
        }
        std::string shown;
        for (const auto& word : words) shown += "[" + word + "]";
        ASSERT_EQ(R::alignWords(words, text), expected) << shown << " in '" << text << "'";
    }
    EXPECT_GT(placedOnce, 50);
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

    // Ellipses among letters: each has one place between its letters, but
    // one run holding two of them leaves a lone ellipsis two places.
    std::vector<std::string> marks;
    std::string spoken;
    for (int i = 0; i < 2000; ++i) {
        marks.insert(marks.end(), {"x", "\u2026"});
        spoken += "x \u2026 ";
    }
    const auto placed = R::alignWords(marks, spoken);
    ASSERT_EQ(placed.size(), marks.size());
    EXPECT_EQ(placed[2], (IndexRange{6, 7}));
    EXPECT_EQ(placed[3], std::nullopt);  // placed, but an ellipsis is no core
    spoken.replace(spoken.size() - 4, 3, "\u2026\u2026");
    EXPECT_EQ(R::alignWords(marks, spoken), std::vector<std::optional<IndexRange>>(marks.size()));
}

}  // namespace
}  // namespace sonvex
