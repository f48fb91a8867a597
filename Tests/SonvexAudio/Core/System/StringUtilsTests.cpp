/*
 * Tests levenshteinDistance on strings and on sequences. For strings, the cases show that the
 * distance counts user-perceived characters after canonical equivalence, not bytes or code points.
 * Each case is also checked with its arguments swapped. For vectors, the distance counts inserted,
 * removed or replaced elements.
 */
#include "SonvexAudio/Core/System/StringUtils.hpp"

#include <gtest/gtest.h>

#include <string>

namespace sonvex {
namespace {

TEST(Levenshtein, StringsCountUserPerceivedCharacters) {
    struct Case {
        const char* a;
        const char* b;
        int distance;
    };
    // book to back replaces two letters, and kitten to sitting takes two replacements plus one
    // insertion. Letter case counts as a difference. CR LF is a single character, so dropping it,
    // or turning it into a lone LF, costs one edit each.
    const Case cases[] = {
        {"book", "back", 2},
        {"flaw", "lawn", 2},
        {"", "cat", 3},
        {"cat", "", 3},
        {"", "", 0},
        {"same", "same", 0},
        {"kitten", "sitting", 3},
        // precomposed é against e + combining acute: canonically equal
        {"caf\u00E9", "cafe\u0301", 0},
        {"\u00E9", "e", 1},
        // one flag (two regional indicators) and one family emoji each count once
        {"\U0001F1EB\U0001F1F7", "\U0001F1E9\U0001F1EA", 1},
        {"a\U0001F468\u200D\U0001F469\u200D\U0001F467b", "ab", 1},
        {"\u00FCber", "uber", 1},
        {"\u65E5\u672C\u8A9E", "\u65E5\u672C", 1},
        {"Case", "case", 1},
        // CR LF is one character, in ASCII text as in any other
        {"a\r\nb", "ab", 1},
        {"a\r\nb", "a\nb", 1},
        {"\r\n\u00E9", "\r\ne", 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(StringUtils::levenshteinDistance(c.a, c.b), c.distance) << c.a << " / " << c.b;
        EXPECT_EQ(StringUtils::levenshteinDistance(c.b, c.a), c.distance) << "symmetric: " << c.a;
    }
}

TEST(Levenshtein, ArraysCountElementEdits) {
    using Words = std::vector<std::string>;
    EXPECT_EQ(StringUtils::levenshteinDistance(Words{"the", "quick", "fox"}, Words{"the", "quick", "fox"}), 0);
    EXPECT_EQ(StringUtils::levenshteinDistance(Words{"the", "quick", "fox"}, Words{"the", "fox"}), 1);
    // Inserting a at the front and ran at the end costs two.
    EXPECT_EQ(StringUtils::levenshteinDistance(Words{"the", "fox"}, Words{"a", "the", "fox", "ran"}), 2);
    EXPECT_EQ(StringUtils::levenshteinDistance(Words{"the", "quick", "fox"}, Words{"a", "slow", "fox"}), 2);
    EXPECT_EQ(StringUtils::levenshteinDistance(Words{}, Words{"x", "y"}), 2);
    // Dropping 1 and appending 5 costs two, fewer than the four replacements a
    // position-by-position comparison would count.
    EXPECT_EQ(StringUtils::levenshteinDistance(std::vector<int>{1, 2, 3, 4}, std::vector<int>{2, 3, 4, 5}), 2);
}

}  // namespace
}  // namespace sonvex
