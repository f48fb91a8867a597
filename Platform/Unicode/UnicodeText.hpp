#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

// Unicode text as the SDK's text code sees it: UTF-8 bytes outside, Unicode
// scalars inside. Backed by ICU, which no header here exposes.
namespace platform::unicode {

/// Text that is not valid UTF-8.
class UnicodeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// The general category of a scalar, by its two-letter Unicode name.
enum class GeneralCategory {
    Lu,
    Ll,
    Lt,
    Lm,
    Lo,
    Mn,
    Mc,
    Me,
    Nd,
    Nl,
    No,
    Pc,
    Pd,
    Ps,
    Pe,
    Pi,
    Pf,
    Po,
    Sm,
    Sc,
    Sk,
    So,
    Zs,
    Zl,
    Zp,
    Cc,
    Cf,
    Cs,
    Co,
    Cn,
};

/// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or
/// values past U+10FFFF).
bool isValidUtf8(std::string_view text);

/// The scalars of UTF-8 text. Throws UnicodeError on malformed bytes.
std::u32string scalars(std::string_view text);

/// The UTF-8 form of scalars. Throws UnicodeError on a surrogate or a value
/// past U+10FFFF.
std::string utf8(std::u32string_view scalars);

/// Appends one scalar's UTF-8 form. Throws UnicodeError as utf8() does.
void appendUtf8(std::string& text, char32_t scalar);

GeneralCategory generalCategory(char32_t scalar);

/// The category's first letter: 'L', 'M', 'N', 'P', 'S', 'Z' or 'C'.
char majorCategory(GeneralCategory category);

/// The Unicode White_Space property.
bool isWhiteSpace(char32_t scalar);

/// Space separators (Zs) and the tab.
bool isBlank(char32_t scalar);

/// Punctuation: the categories Pc, Pd, Ps, Pe, Pi, Pf and Po.
bool isPunctuation(char32_t scalar);

/// Symbols: the categories Sm, Sc, Sk and So ("\u2581" is one).
bool isSymbol(char32_t scalar);

/// Separators (Z*), the tab, the line-ending controls U+000A to U+000D and
/// U+0085.
bool isWhitespaceOrNewline(char32_t scalar);

/// The text without leading and trailing blanks (Zs and tab).
std::string trimmingBlanks(std::string_view text);

/// The text without leading and trailing separators, tabs and line endings.
std::string trimmingWhitespaceAndNewlines(std::string_view text);

/// The text without leading and trailing punctuation (P*) and blanks.
std::string trimmingPunctuationAndBlanks(std::string_view text);

}  // namespace platform::unicode
