#include "Platform/Unicode/UnicodeScalars.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform::unicode {
namespace {

TEST(UnicodeScalars, WalksScalarsAndStopsAtMalformedBytesWithoutMoving) {
    // "a", U+2581, U+1F600, then a stray continuation byte and "b".
    const std::string text =
        "a\xE2\x96\x81\xF0\x9F\x98\x80\x80"
        "b";
    std::size_t offset = 0;
    std::vector<char32_t> seen;
    ScalarStep step;
    while ((step = nextScalar(text, offset)).kind == ScalarStep::Kind::scalar) seen.push_back(step.scalar);
    EXPECT_EQ(seen, (std::vector<char32_t>{U'a', U'\u2581', U'\U0001F600'}));
    EXPECT_EQ(step.kind, ScalarStep::Kind::malformed);
    EXPECT_EQ(offset, 8u);

    std::size_t end = 0;
    EXPECT_EQ(nextScalar("", end).kind, ScalarStep::Kind::end);
    // A scalar cut short at the end of the text is malformed, not read past.
    std::size_t cut = 0;
    EXPECT_EQ(nextScalar(std::string_view("\xE2\x96", 2), cut).kind, ScalarStep::Kind::malformed);
}

TEST(UnicodeScalars, CurrencySymbols) {
    for (const char32_t scalar : {U'$', U'\u20AC', U'\u00A3', U'\u20BD'}) EXPECT_TRUE(isCurrencySymbol(scalar));
    for (const char32_t scalar : {U'a', U'1', U',', U'\u0416'}) EXPECT_FALSE(isCurrencySymbol(scalar));
}

}  // namespace
}  // namespace platform::unicode
