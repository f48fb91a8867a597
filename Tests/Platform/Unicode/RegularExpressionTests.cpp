#include <gtest/gtest.h>

#include "Platform/Unicode/RegularExpression.hpp"
#include "Platform/Unicode/UnicodeText.hpp"

#include <string>
#include <vector>

namespace platform::unicode {
namespace {

std::vector<std::string> matchedTexts(const RegularExpression& expression, const std::string& text) {
    std::vector<std::string> pieces;
    for (const auto& match : expression.matches(text)) pieces.push_back(text.substr(match.offset, match.length));
    return pieces;
}

TEST(RegularExpression, MatchesByteRangesOfUtf8Text) {
    struct Case {
        std::string pattern;
        std::string text;
        std::vector<std::string> pieces;
    };
    const Case cases[] = {
        // Property classes reach past ASCII: letters, digits of other scripts.
        {R"(\p{L}+)",
         "Gr\xC3\xBC\xC3\x9F"
         "e, \xE4\xB8\x96\xE7\x95\x8C!",
         {"Gr\xC3\xBC\xC3\x9F"
          "e",
          "\xE4\xB8\x96\xE7\x95\x8C"}},
        {R"(\p{N}{1,3})", "12345 \xD9\xA3", {"123", "45", "\xD9\xA3"}},
        // An inline case-insensitive group applies to its own part only.
        {R"((?i:'s|'ll)|x)", "IT'S we'LL X x", {"'S", "'LL", "x"}},
        // Look-ahead: blanks before a non-blank are left for the next piece.
        {R"(\s+(?!\S)|\s+)", "a   b  ", {"  ", " ", "  "}},
        // Astral characters (four UTF-8 bytes, two UTF-16 units) keep byte offsets right.
        {R"(\p{So}|b)",
         "a\xF0\x9F\x98\x80"
         "b",
         {"\xF0\x9F\x98\x80", "b"}},
        {"z", "abc", {}},
        {"a", "", {}},
    };
    for (const auto& [pattern, text, pieces] : cases) {
        EXPECT_EQ(matchedTexts(RegularExpression(pattern), text), pieces) << pattern << " on " << text;
    }
}

TEST(RegularExpression, EmptyMatchesAdvanceAndEnd) {
    const RegularExpression expression("x*");
    const auto found = expression.matches("ab\xC3\xA9x");
    // Every position gives an empty match except where "x" is taken whole.
    ASSERT_FALSE(found.empty());
    std::size_t covered = 0;
    for (const auto& match : found) {
        EXPECT_GE(match.offset, covered);
        covered = match.offset + match.length;
    }
    EXPECT_EQ(matchedTexts(expression, "ab").size(), 3u);  // before a, before b, at the end
    EXPECT_EQ(matchedTexts(expression, "xx"), (std::vector<std::string>{"xx", ""}));
}

TEST(RegularExpression, RefusesBadPatternsAndText) {
    for (const char* pattern : {"(", "[a-", R"(\p{NoSuchProperty})", "a{2,1}"}) {
        EXPECT_THROW(RegularExpression{pattern}, RegularExpressionError) << pattern;
    }
    EXPECT_THROW(RegularExpression{"\xC3"}, UnicodeError);
    EXPECT_THROW(RegularExpression("a").matches("\xFF"), UnicodeError);
    const RegularExpression copy = RegularExpression("b+");
    EXPECT_EQ(copy.pattern(), "b+");
    EXPECT_EQ(copy.matches("abba"), (std::vector<RegularExpression::Match>{{1, 2}}));
}

}  // namespace
}  // namespace platform::unicode
