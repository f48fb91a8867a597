/*
 * Converts between UTF-8 bytes and UTF-32 scalars with ICU's UTF-8 macros, maps ICU character
 * types onto GeneralCategory, and builds the blank, punctuation and whitespace tests and the
 * trimming helpers on top of them. Decoding throws UnicodeError on malformed bytes and encoding
 * throws on non-scalar values, while isValidUtf8 reports the same decoding check as a bool.
 * Trimming decodes the whole text, moves two indexes inward while the predicate holds, and
 * re-encodes the middle.
 */
#include "Platform/Unicode/UnicodeText.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace platform::unicode {

namespace {

// isTrimmed is any callable from char32_t to bool, and a scalar it accepts is removed from either
// end.
template <typename Keep>
std::string trimming(std::string_view text, Keep isTrimmed) {
    // Malformed input throws UnicodeError here, before anything is trimmed.
    const std::u32string all = scalars(text);
    size_t first = 0;
    size_t last = all.size();
    while (first < last && isTrimmed(all[first])) ++first;
    while (last > first && isTrimmed(all[last - 1])) --last;
    return utf8(std::u32string_view(all).substr(first, last - first));
}

}  // namespace

bool isValidUtf8(std::string_view text) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    int32_t offset = 0;
    while (offset < length) {
        UChar32 scalar = 0;
        // U8_NEXT moves offset past the sequence, or past the malformed part, and sets scalar
        // below zero on malformed bytes.
        U8_NEXT(bytes, offset, length, scalar);
        if (scalar < 0) return false;
    }
    return true;
}

std::u32string scalars(std::string_view text) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    std::u32string result;
    // The byte count is an upper bound, because each scalar takes at least one byte.
    result.reserve(text.size());
    int32_t offset = 0;
    while (offset < length) {
        // The start is kept so the error names where the bad sequence begins, such as "malformed
        // UTF-8 at byte 3".
        const int32_t at = offset;
        UChar32 scalar = 0;
        U8_NEXT(bytes, offset, length, scalar);
        if (scalar < 0) throw UnicodeError("malformed UTF-8 at byte " + std::to_string(at));
        result.push_back(static_cast<char32_t>(scalar));
    }
    return result;
}

void appendUtf8(std::string& text, char32_t scalar) {
    // Surrogates and values above U+10FFFF have no UTF-8 form.
    if (scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF)) {
        throw UnicodeError("not a Unicode scalar: " + std::to_string(static_cast<uint32_t>(scalar)));
    }
    uint8_t bytes[U8_MAX_LENGTH];
    int32_t length = 0;
    // The scalar was checked above, so the unchecked form cannot overrun.
    U8_APPEND_UNSAFE(bytes, length, static_cast<UChar32>(scalar));
    text.append(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length));
}

std::string utf8(std::u32string_view scalars) {
    std::string text;
    // One byte per scalar is exact for ASCII, and longer scalars grow the string as they are
    // appended.
    text.reserve(scalars.size());
    for (char32_t scalar : scalars) appendUtf8(text, scalar);
    return text;
}

GeneralCategory generalCategory(char32_t scalar) {
    // Each ICU character type maps to the enum value of the same category.
    switch (u_charType(static_cast<UChar32>(scalar))) {
        case U_UPPERCASE_LETTER:
            return GeneralCategory::Lu;
        case U_LOWERCASE_LETTER:
            return GeneralCategory::Ll;
        case U_TITLECASE_LETTER:
            return GeneralCategory::Lt;
        case U_MODIFIER_LETTER:
            return GeneralCategory::Lm;
        case U_OTHER_LETTER:
            return GeneralCategory::Lo;
        case U_NON_SPACING_MARK:
            return GeneralCategory::Mn;
        case U_COMBINING_SPACING_MARK:
            return GeneralCategory::Mc;
        case U_ENCLOSING_MARK:
            return GeneralCategory::Me;
        case U_DECIMAL_DIGIT_NUMBER:
            return GeneralCategory::Nd;
        case U_LETTER_NUMBER:
            return GeneralCategory::Nl;
        case U_OTHER_NUMBER:
            return GeneralCategory::No;
        case U_CONNECTOR_PUNCTUATION:
            return GeneralCategory::Pc;
        case U_DASH_PUNCTUATION:
            return GeneralCategory::Pd;
        case U_START_PUNCTUATION:
            return GeneralCategory::Ps;
        case U_END_PUNCTUATION:
            return GeneralCategory::Pe;
        case U_INITIAL_PUNCTUATION:
            return GeneralCategory::Pi;
        case U_FINAL_PUNCTUATION:
            return GeneralCategory::Pf;
        case U_OTHER_PUNCTUATION:
            return GeneralCategory::Po;
        case U_MATH_SYMBOL:
            return GeneralCategory::Sm;
        case U_CURRENCY_SYMBOL:
            return GeneralCategory::Sc;
        case U_MODIFIER_SYMBOL:
            return GeneralCategory::Sk;
        case U_OTHER_SYMBOL:
            return GeneralCategory::So;
        case U_SPACE_SEPARATOR:
            return GeneralCategory::Zs;
        case U_LINE_SEPARATOR:
            return GeneralCategory::Zl;
        case U_PARAGRAPH_SEPARATOR:
            return GeneralCategory::Zp;
        case U_CONTROL_CHAR:
            return GeneralCategory::Cc;
        case U_FORMAT_CHAR:
            return GeneralCategory::Cf;
        case U_SURROGATE:
            return GeneralCategory::Cs;
        case U_PRIVATE_USE_CHAR:
            return GeneralCategory::Co;
        // Types not listed above, unassigned among them, become Cn.
        default:
            return GeneralCategory::Cn;
    }
}

char majorCategory(GeneralCategory category) {
    switch (category) {
        case GeneralCategory::Lu:
        case GeneralCategory::Ll:
        case GeneralCategory::Lt:
        case GeneralCategory::Lm:
        case GeneralCategory::Lo:
            return 'L';
        case GeneralCategory::Mn:
        case GeneralCategory::Mc:
        case GeneralCategory::Me:
            return 'M';
        case GeneralCategory::Nd:
        case GeneralCategory::Nl:
        case GeneralCategory::No:
            return 'N';
        case GeneralCategory::Pc:
        case GeneralCategory::Pd:
        case GeneralCategory::Ps:
        case GeneralCategory::Pe:
        case GeneralCategory::Pi:
        case GeneralCategory::Pf:
        case GeneralCategory::Po:
            return 'P';
        case GeneralCategory::Sm:
        case GeneralCategory::Sc:
        case GeneralCategory::Sk:
        case GeneralCategory::So:
            return 'S';
        case GeneralCategory::Zs:
        case GeneralCategory::Zl:
        case GeneralCategory::Zp:
            return 'Z';
        // Cc, Cf, Cs, Co and Cn all end up here.
        default:
            return 'C';
    }
}

bool isWhiteSpace(char32_t scalar) { return u_hasBinaryProperty(static_cast<UChar32>(scalar), UCHAR_WHITE_SPACE); }

bool isPunctuation(char32_t scalar) { return majorCategory(generalCategory(scalar)) == 'P'; }

bool isSymbol(char32_t scalar) { return majorCategory(generalCategory(scalar)) == 'S'; }

// Tab plus the Zs category: U+0020 and U+00A0 count, and LF does not.
bool isBlank(char32_t scalar) { return scalar == U'\t' || generalCategory(scalar) == GeneralCategory::Zs; }

bool isWhitespaceOrNewline(char32_t scalar) {
    // U+0009 to U+000D and U+0085 are control characters (Cc), not Z, so they are listed by value.
    if ((scalar >= 0x09 && scalar <= 0x0D) || scalar == 0x85) return true;
    // Z covers Zs, Zl and Zp, so U+2028 and U+2029 count too.
    return majorCategory(generalCategory(scalar)) == 'Z';
}

std::string trimmingBlanks(std::string_view text) { return trimming(text, isBlank); }

std::string trimmingWhitespaceAndNewlines(std::string_view text) { return trimming(text, isWhitespaceOrNewline); }

std::string trimmingPunctuationAndBlanks(std::string_view text) {
    // A scalar is trimmed when it is punctuation or a blank: "«Hi!» " gives "Hi".
    return trimming(text, [](char32_t scalar) { return isPunctuation(scalar) || isBlank(scalar); });
}

}  // namespace platform::unicode
