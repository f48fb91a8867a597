/*
 * Tests the Unicode text functions on UTF-8 strings: full and scalar-by-scalar lower-casing,
 * upper-casing, and NFC, NFD and NFKC normalisation. It also covers diacritic, case and width
 * folding, canonical comparison, grapheme cluster splitting and character category predicates.
 * Case mappings are checked without locale tailoring. Several text-taking functions are checked to
 * throw UnicodeError on malformed input, while repairingUtf8 replaces bad bytes instead.
 */
#include <gtest/gtest.h>

#include "Platform/Unicode/UnicodeForms.hpp"
#include "Platform/Unicode/UnicodeText.hpp"

namespace platform::unicode {
namespace {

// Full mappings can change the length of the text, and the final-sigma case shows that lowercased
// looks at the context around a scalar.
TEST(UnicodeForms, LowerCasesFullyWithoutLocale) {
    const std::pair<std::string, std::string> cases[] = {
        {"Hello WORLD", "hello world"},
        {"\xC3\x84PFEL", "\xC3\xA4pfel"},          // ÄPFEL
        {"\xC4\xB0", "i\xCC\x87"},                 // İ -> i + combining dot (full mapping)
        {"\xCE\x9F\xCE\xA3", "\xCE\xBF\xCF\x82"},  // ΟΣ -> ος (final sigma)
        {"\xE1\xBA\x9E", "\xC3\x9F"},              // ẞ -> ß
        {"", ""},
    };
    for (const auto& [text, lower] : cases) EXPECT_EQ(lowercased(text), lower) << text;
}

// Each scalar is mapped on its own here, so a word-final sigma gets the ordinary form. One-to-two
// mappings still apply.
TEST(UnicodeForms, LowerCasesScalarByScalarWithoutContext) {
    const std::pair<std::string, std::string> cases[] = {
        {"Hello WORLD", "hello world"},
        {"\xCE\x9F\xCE\xA3", "\xCE\xBF\xCF\x83"},  // ΟΣ -> οσ: no final-sigma rule
        {"\xC4\xB0", "i\xCC\x87"},                 // İ -> i + combining dot (full mapping)
        {"\xC3\x84PFEL\xE2\x80\x99S", "\xC3\xA4pfel\xE2\x80\x99s"},
        {"", ""},
    };
    for (const auto& [text, lower] : cases) EXPECT_EQ(lowercasedByScalar(text), lower) << text;
    // Malformed input throws instead of being passed through.
    EXPECT_THROW(lowercasedByScalar("\xC3"), UnicodeError);
}

// Upper-casing may lengthen the text, so results are compared as whole strings.
TEST(UnicodeForms, UpperCasesFullyWithoutLocale) {
    const std::pair<std::string, std::string> cases[] = {
        {"iPhone", "IPHONE"},
        {"\xC3\x9F", "SS"},                // ß
        {"\xC3\xA4pfel", "\xC3\x84PFEL"},  // äpfel
        {"i", "I"},                        // no Turkish tailoring
        {"", ""},
    };
    for (const auto& [text, upper] : cases) EXPECT_EQ(uppercased(text), upper) << text;
    // A malformed byte after valid text still throws, and no result is returned for the valid
    // prefix.
    EXPECT_THROW(uppercased("a\xFF"), UnicodeError);
}

TEST(UnicodeForms, NormalisesFoldsAndComparesCanonically) {
    EXPECT_EQ(nfkc("\xEF\xAC\x81"), "fi");     // ﬁ ligature
    EXPECT_EQ(nfkc("\xC2\xA0"), " ");          // no-break space -> space
    EXPECT_EQ(nfkc("e\xCC\x81"), "\xC3\xA9");  // composed
    EXPECT_EQ(nfkc("\xE2\x85\xA8"), "IX");     // Roman numeral nine
    // nfd undoes the composition that nfkc performed on the e plus combining acute above.
    EXPECT_EQ(nfd("\xC3\xA9"), "e\xCC\x81");

    // nfc composes canonical equivalents only: the compatibility ligature stays as it is, and text
    // already in NFC comes back unchanged.
    const std::vector<std::pair<std::string, std::string>> composed{
        {"e\xCC\x81", "\xC3\xA9"},                                 // e + combining acute
        {"\xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB", "\xED\x95\x9C"},  // Hangul jamo to a syllable
        {"\xE2\x84\xAB", "\xC3\x85"},                              // angstrom sign to A with ring
        {"\xEF\xAC\x81", "\xEF\xAC\x81"},                          // the ligature is compatibility only
        {"Zo\xC3\xAB \xED\x95\x9C", "Zo\xC3\xAB \xED\x95\x9C"},    // already NFC
        {"plain", "plain"},
        {"", ""},
    };
    for (const auto& [text, expected] : composed) EXPECT_EQ(nfc(text), expected) << text;

    // foldingDiacritics strips marks but keeps case.
    EXPECT_EQ(foldingDiacritics("Zo\xC3\xAB"), "Zoe");
    EXPECT_EQ(foldingDiacritics("Cr\xC3\xA8me Br\xC3\xBBl\xC3\xA9"), "Creme Brule");
    EXPECT_EQ(foldingDiacritics("n\xCC\x83"), "n");  // decomposed mark
    EXPECT_EQ(foldingDiacritics("plain"), "plain");

    // This fold also lower-cases and maps width forms, and it can lengthen the text, as the
    // strasse case shows.
    EXPECT_EQ(foldingCaseDiacriticsAndWidth("Cr\xC3\xA8me"), "creme");
    EXPECT_EQ(foldingCaseDiacriticsAndWidth("\xEF\xBC\xA3\xEF\xBD\x81\xEF\xBD\x94"), "cat");  // full width
    EXPECT_EQ(foldingCaseDiacriticsAndWidth("\xEF\xBD\xB6"), "\xE3\x82\xAB");                 // half-width katakana KA
    EXPECT_EQ(foldingCaseDiacriticsAndWidth("Stra\xC3\x9F"
                                            "e"),
              "strasse");
    EXPECT_EQ(foldingCaseDiacriticsAndWidth("x\xC2\xB2"), "x\xC2\xB2");  // a superscript is no width form
    EXPECT_THROW((void)foldingCaseDiacriticsAndWidth("a\xFF"), UnicodeError);

    // canonicallyEqual treats composed and decomposed forms as equal, but keeps compatibility and
    // diacritic differences apart.
    EXPECT_TRUE(canonicallyEqual("\xC3\xA9", "e\xCC\x81"));
    EXPECT_FALSE(canonicallyEqual("\xEF\xAC\x81", "fi"));  // compatibility only
    EXPECT_FALSE(canonicallyEqual("Zo\xC3\xAB", "Zoe"));
}

TEST(UnicodeForms, SplitsIntoGraphemeClusters) {
    EXPECT_TRUE(graphemeClusters("").empty());
    EXPECT_EQ(graphemeClusters("ab"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(graphemeClusters("e\xCC\x81x"), (std::vector<std::string>{"e\xCC\x81", "x"}));
    // CR LF stays one cluster.
    EXPECT_EQ(graphemeClusters("\r\n\t"), (std::vector<std::string>{"\r\n", "\t"}));
    // LF then CR splits, CR then CR splits, and only CR followed by LF joins.
    EXPECT_EQ(graphemeClusters("\n\r\r\n"), (std::vector<std::string>{"\n", "\r", "\r\n"}));
    EXPECT_EQ(graphemeClusters("\r\n\xC3\xA9"), (std::vector<std::string>{"\r\n", "\xC3\xA9"}));
    // A family emoji joined by ZWJ is one character.
    const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9";
    // The ZWJ sequence stays one cluster, and the following '!' forms its own.
    EXPECT_EQ(graphemeClusters(family + "!"), (std::vector<std::string>{family, "!"}));
}

TEST(UnicodeForms, CategoryTestsAndMalformedText) {
    // isLetterOrMark accepts combining marks as well as letters, but not digits or punctuation.
    EXPECT_TRUE(isLetterOrMark(U'a'));
    EXPECT_TRUE(isLetterOrMark(0x0301));
    EXPECT_TRUE(isLetterOrMark(0x4E2D));
    EXPECT_FALSE(isLetterOrMark(U'1'));
    EXPECT_FALSE(isLetterOrMark(U'-'));
    EXPECT_TRUE(isControlOrFormat(0x0000));
    EXPECT_TRUE(isControlOrFormat(U'\t'));
    EXPECT_TRUE(isControlOrFormat(0x200B));
    // The space is neither a control nor a format character.
    EXPECT_FALSE(isControlOrFormat(U' '));
    EXPECT_TRUE(isDecimalDigit(U'7'));
    EXPECT_TRUE(isDecimalDigit(0x0663));   // Arabic-Indic three
    // isDecimalDigit takes decimal digits of any script but rejects the numeral letter that
    // isAlphabetic accepts below, so the two test different properties.
    EXPECT_FALSE(isDecimalDigit(0x2168));  // Roman numeral nine: Nl

    EXPECT_TRUE(isAlphabetic(U'a'));
    EXPECT_TRUE(isAlphabetic(0x2168));   // Nl letters are alphabetic
    EXPECT_TRUE(isAlphabetic(0x0345));   // a combining mark with Other_Alphabetic
    EXPECT_FALSE(isAlphabetic(0x0301));  // a plain combining accent is not
    EXPECT_FALSE(isAlphabetic(U'1'));
    // isNumeric is wider than isDecimalDigit: any numeric type counts, including the letter CJK
    // numeral.
    EXPECT_TRUE(isNumeric(U'7'));
    EXPECT_TRUE(isNumeric(0x00BD));  // ½: No
    EXPECT_TRUE(isNumeric(0x4E09));  // 三: a CJK numeral, Lo
    EXPECT_FALSE(isNumeric(U'a'));
    EXPECT_TRUE(isUppercase(U'A'));
    EXPECT_TRUE(isUppercase(0x00C4));
    EXPECT_FALSE(isUppercase(U'a'));
    // Digits are neither upper- nor lower-case.
    EXPECT_FALSE(isUppercase(U'1'));
    EXPECT_TRUE(isLowercase(U'i'));
    EXPECT_FALSE(isLowercase(U'P'));

    // The unary + turns each capture-less lambda into a plain function pointer, so the braced list
    // has one element type and the loop can iterate over it.
    for (const auto& call :
         {+[](std::string_view t) { (void)lowercased(t); }, +[](std::string_view t) { (void)nfkc(t); },
          +[](std::string_view t) { (void)nfc(t); }, +[](std::string_view t) { (void)foldingDiacritics(t); },
          +[](std::string_view t) { (void)graphemeClusters(t); },
          +[](std::string_view t) { (void)canonicallyEqual(t, "a"); }}) {
        EXPECT_THROW(call("a\xFF"), UnicodeError);
    }
    // Each malformed spot becomes the same three-byte sequence, while the valid bytes between them
    // are kept.
    EXPECT_EQ(repairingUtf8("a\xFF"
                            "b\xC3"),
              "a\xEF\xBF\xBD"
              "b\xEF\xBF\xBD");
    // Valid text passes through unchanged.
    EXPECT_EQ(repairingUtf8("Zo\xC3\xAB"), "Zo\xC3\xAB");
}

}  // namespace
}  // namespace platform::unicode
