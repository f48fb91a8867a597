/*
 * Checks the UTF-8 helpers against literal byte strings: decoding to scalars and encoding back,
 * validity, general categories and white space, the split between punctuation and symbols, and the
 * trimming functions built on these classifications. Invalid bytes, surrogates and scalars past
 * U+10FFFF are expected to raise UnicodeError rather than be replaced or skipped.
 */
#include <gtest/gtest.h>

#include "Platform/Unicode/UnicodeText.hpp"

namespace platform::unicode {
namespace {

TEST(UnicodeText, DecodesAndEncodesScalarsAndRefusesMalformedBytes) {
    const std::string text = "Zo\xC3\xAB \xE2\x82\xAC \xF0\x9F\x8E\xA4";  // "Zoë € 🎤"
    const std::u32string expected = {U'Z', U'o', 0xEB, U' ', 0x20AC, U' ', 0x1F3A4};
    EXPECT_EQ(scalars(text), expected);
    EXPECT_EQ(utf8(expected), text);

    // The bad inputs are a truncated two-byte sequence, an overlong encoding, an encoded
    // surrogate, a four-byte sequence past U+10FFFF and a byte that never occurs in UTF-8; the
    // size is streamed so a failure shows which case broke.
    for (const std::string bad : {"\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "a\xFF"}) {
        EXPECT_FALSE(isValidUtf8(bad)) << bad.size();
        EXPECT_THROW(scalars(bad), UnicodeError);
    }
    EXPECT_TRUE(isValidUtf8(text));
    // Encoding is checked as well: a lone surrogate and the first value past U+10FFFF have no
    // UTF-8 form.
    EXPECT_THROW(utf8(std::u32string{0xD800}), UnicodeError);
    EXPECT_THROW(utf8(std::u32string{0x110000}), UnicodeError);
}

TEST(UnicodeText, ReadsCategoriesAndWhiteSpace) {
    struct Case {
        char32_t scalar;
        GeneralCategory category;
        char major;
        bool whiteSpace;
    };
    // Tab, no-break space and the line and paragraph separators count as white space, while the
    // zero-width space (Cf) and an unassigned scalar (Cn) do not, although both share major
    // category C with tab.
    const Case cases[] = {
        {U'A', GeneralCategory::Lu, 'L', false},   {0xEB, GeneralCategory::Ll, 'L', false},
        {0x0301, GeneralCategory::Mn, 'M', false}, {U'7', GeneralCategory::Nd, 'N', false},
        {U'$', GeneralCategory::Sc, 'S', false},   {0x20AC, GeneralCategory::Sc, 'S', false},
        {U' ', GeneralCategory::Zs, 'Z', true},    {0x00A0, GeneralCategory::Zs, 'Z', true},
        {0x2028, GeneralCategory::Zl, 'Z', true},  {0x2029, GeneralCategory::Zp, 'Z', true},
        {U'\t', GeneralCategory::Cc, 'C', true},   {0x200B, GeneralCategory::Cf, 'C', false},
        {0x0378, GeneralCategory::Cn, 'C', false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(generalCategory(c.scalar), c.category) << static_cast<uint32_t>(c.scalar);
        EXPECT_EQ(majorCategory(c.category), c.major) << static_cast<uint32_t>(c.scalar);
        EXPECT_EQ(isWhiteSpace(c.scalar), c.whiteSpace) << static_cast<uint32_t>(c.scalar);
    }
}

TEST(UnicodeText, TrimsBlanksOrAlsoLineEndings) {
    const std::string padded = "\t\xC2\xA0 caf\xC3\xA9 au lait \n\xE2\x80\xA8";
    // This trim removes blanks only, so the trailing space stays: the newline and U+2028 after it
    // stop the scan from the right.
    EXPECT_EQ(trimmingBlanks(padded), "caf\xC3\xA9 au lait \n\xE2\x80\xA8");
    EXPECT_EQ(trimmingWhitespaceAndNewlines(padded), "caf\xC3\xA9 au lait");
    EXPECT_EQ(trimmingWhitespaceAndNewlines(" \r\n "), "");
    EXPECT_THROW(trimmingBlanks("\xFF"), UnicodeError);
}

TEST(UnicodeText, TellsPunctuationFromSymbols) {
    struct Case {
        char32_t scalar;
        bool punctuation;
        bool symbol;
    };
    const Case cases[] = {
        {U'_', true, false},    {U'-', true, false},    {U'(', true, false},  {U')', true, false},
        {0x00AB, true, false},  {0x00BB, true, false},  {U'.', true, false},  {0x3002, true, false},
        {U'+', false, true},    {U'$', false, true},    {U'^', false, true},  {0x2581, false, true},
        {0x00A9, false, true},  {U'A', false, false},   {U'7', false, false}, {U' ', false, false},
        {0x0301, false, false}, {0x200B, false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isPunctuation(c.scalar), c.punctuation) << static_cast<uint32_t>(c.scalar);
        EXPECT_EQ(isSymbol(c.scalar), c.symbol) << static_cast<uint32_t>(c.scalar);
    }
}

TEST(UnicodeText, TrimsPunctuationAndBlanksButNotSymbolsOrLineEndings) {
    // The guillemets and '!' go as punctuation along with the blanks, and the inner comma stays;
    // '$' is a symbol and the newline is no blank, so both stop the trim.
    EXPECT_EQ(trimmingPunctuationAndBlanks("\t\xC2\xAB Hello, world!\xC2\xBB "), "Hello, world");
    EXPECT_EQ(trimmingPunctuationAndBlanks("$5."), "$5");
    EXPECT_EQ(trimmingPunctuationAndBlanks("word\n"), "word\n");
    EXPECT_EQ(trimmingPunctuationAndBlanks("...,"), "");
    EXPECT_THROW(trimmingPunctuationAndBlanks("a\xFF"), UnicodeError);
}

}  // namespace
}  // namespace platform::unicode
