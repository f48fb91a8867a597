/*
 * Implements case mapping, normalisation, diacritic and width folding, grapheme splitting and
 * category tests for UTF-8 text through ICU. Most transforms first take an ASCII path where the
 * result needs no tables. Otherwise they decode to a UTF-16 icu::UnicodeString with decoded, which
 * throws UnicodeError at the first bad byte, work there, and encode back to UTF-8 with encoded.
 * The normalizer helper fetches ICU's Normalizer2 instance on each call and throws when ICU lacks
 * its data. The category predicates build on generalCategory and majorCategory from UnicodeText.
 */
#include "Platform/Unicode/UnicodeForms.hpp"

#include "Platform/Unicode/UnicodeText.hpp"

#include <memory>

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace platform::unicode {

namespace {

// ASCII text is common (vocabulary terms, tokenizer pieces) and needs no
// tables: every form below leaves it alone except the case mapping, and each
// byte is a character of its own but for CR LF.
bool isAscii(std::string_view text) {
    for (const char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

icu::UnicodeString decoded(std::string_view text) {
    // scalars is called only for the exception it throws, whose message names the first malformed
    // byte. This keeps fromUTF8 below from quietly substituting replacement characters.
    if (!isValidUtf8(text)) scalars(text);  // throws with the position
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string encoded(const icu::UnicodeString& text) {
    std::string result;
    text.toUTF8String(result);
    return result;
}

const icu::Normalizer2& normalizer(const icu::Normalizer2* (*instance)(UErrorCode&), const char* name) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* found = instance(status);
    // The instance comes back by reference and is never deleted here.
    if (U_FAILURE(status) || found == nullptr) throw UnicodeError(std::string("ICU has no ") + name + " data");
    return *found;
}

icu::UnicodeString normalized(const icu::UnicodeString& text, const icu::Normalizer2& form) {
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString result = form.normalize(text, status);
    // A failed normalisation throws instead of returning partial text.
    if (U_FAILURE(status)) throw UnicodeError(std::string("normalisation failed: ") + u_errorName(status));
    return result;
}

std::string asciiLowercased(std::string_view text) {
    std::string lower(text);
    // Only A to Z change, and every other byte passes through as it is.
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lower;
}

}  // namespace

std::string lowercased(std::string_view text) {
    // For ASCII, the byte-wise mapping gives the same result as ICU's root mapping, so the tables
    // are skipped.
    if (isAscii(text)) return asciiLowercased(text);
    icu::UnicodeString unicode = decoded(text);
    // The root locale means no language tailoring. Because the whole string is mapped at once,
    // context rules such as the final sigma apply.
    unicode.toLower(icu::Locale::getRoot());
    return encoded(unicode);
}

std::string lowercasedByScalar(std::string_view text) {
    if (isAscii(text)) return asciiLowercased(text);
    const icu::UnicodeString unicode = decoded(text);
    icu::UnicodeString lower;
    // char32At joins a surrogate pair into one scalar, and U16_LENGTH advances by 1 or 2 code
    // units.
    for (int32_t at = 0; at < unicode.length();) {
        const UChar32 scalar = unicode.char32At(at);
        at += U16_LENGTH(scalar);
        // Alone in its string a scalar has no context, so the mapping is the
        // scalar's own full lower case.
        icu::UnicodeString one(scalar);
        // toLower changes one in place and returns it, so every scalar of the mapping, of which
        // there may be several, is appended.
        lower.append(one.toLower(icu::Locale::getRoot()));
    }
    return encoded(lower);
}

std::string uppercased(std::string_view text) {
    if (isAscii(text)) {
        std::string upper(text);
        for (char& c : upper)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        return upper;
    }
    icu::UnicodeString unicode = decoded(text);
    unicode.toUpper(icu::Locale::getRoot());
    return encoded(unicode);
}

std::string nfkc(std::string_view text) {
    // ASCII text is already in NFKC, NFC and NFD, so a copy is returned.
    if (isAscii(text)) return std::string(text);
    return encoded(normalized(decoded(text), normalizer(&icu::Normalizer2::getNFKCInstance, "NFKC")));
}

std::string nfc(std::string_view text) {
    if (isAscii(text)) return std::string(text);
    return encoded(normalized(decoded(text), normalizer(&icu::Normalizer2::getNFCInstance, "NFC")));
}

std::string nfd(std::string_view text) {
    if (isAscii(text)) return std::string(text);
    return encoded(normalized(decoded(text), normalizer(&icu::Normalizer2::getNFDInstance, "NFD")));
}

std::string foldingDiacritics(std::string_view text) {
    // Decomposing first exposes marks hidden in precomposed letters: "ë" becomes "e" plus U+0308,
    // and the loop below drops the U+0308.
    const icu::UnicodeString decomposed =
        normalized(decoded(text), normalizer(&icu::Normalizer2::getNFDInstance, "NFD"));
    icu::UnicodeString kept;
    for (int32_t at = 0; at < decomposed.length();) {
        const UChar32 scalar = decomposed.char32At(at);
        at += U16_LENGTH(scalar);
        // Only nonspacing marks (Mn) are dropped, so spacing (Mc) and enclosing (Me) marks stay.
        if (u_charType(scalar) != U_NON_SPACING_MARK) kept.append(scalar);
    }
    // NFC recomposes what is left, so letters that kept their marks return to their precomposed
    // form.
    return encoded(normalized(kept, normalizer(&icu::Normalizer2::getNFCInstance, "NFC")));
}

std::string foldingCaseDiacriticsAndWidth(std::string_view text) {
    // ASCII has no marks or width variants, so the fold reduces to lower-casing.
    if (isAscii(text)) return asciiLowercased(text);
    const icu::UnicodeString decomposed =
        normalized(decoded(text), normalizer(&icu::Normalizer2::getNFDInstance, "NFD"));
    // NFKD serves only to look up single-scalar decompositions. It never normalises the whole
    // text, so ligatures and other compatibility forms stay.
    const icu::Normalizer2& compatibility = normalizer(&icu::Normalizer2::getNFKDInstance, "NFKD");
    icu::UnicodeString kept;
    for (int32_t at = 0; at < decomposed.length();) {
        const UChar32 scalar = decomposed.char32At(at);
        at += U16_LENGTH(scalar);
        if (u_charType(scalar) == U_NON_SPACING_MARK) continue;
        const auto type = u_getIntPropertyValue(scalar, UCHAR_DECOMPOSITION_TYPE);
        icu::UnicodeString ordinary;
        // Only the wide and narrow decomposition types are replaced: "Ｃ" becomes "C". When
        // getDecomposition finds no mapping, the scalar is kept as it is.
        if ((type == U_DT_WIDE || type == U_DT_NARROW) && compatibility.getDecomposition(scalar, ordinary)) {
            kept.append(ordinary);
        } else {
            kept.append(scalar);
        }
    }
    // Case folding runs on the width-mapped text: "Ｃａｔ" becomes "Cat" above, then "cat" here.
    kept.foldCase();
    return encoded(normalized(kept, normalizer(&icu::Normalizer2::getNFCInstance, "NFC")));
}

bool canonicallyEqual(std::string_view a, std::string_view b) {
    const auto& form = normalizer(&icu::Normalizer2::getNFDInstance, "NFD");
    // Both texts are decoded, and either may throw. Canonically equivalent texts have identical
    // NFD forms, so comparing those decides equality.
    return normalized(decoded(a), form) == normalized(decoded(b), form);
}

std::vector<std::string> graphemeClusters(std::string_view text) {
    std::vector<std::string> clusters;
    // In ASCII each byte is its own cluster, except that CR followed by LF is one two-byte
    // cluster: "a\r\nb" gives "a", "\r\n", "b".
    if (isAscii(text)) {
        for (std::size_t at = 0; at < text.size(); ++at) {
            const bool pair = text[at] == '\r' && at + 1 < text.size() && text[at + 1] == '\n';
            clusters.emplace_back(text.substr(at, pair ? 2 : 1));
            // Skips the LF that was already taken with its CR.
            at += pair ? 1 : 0;
        }
        return clusters;
    }
    const icu::UnicodeString unicode = decoded(text);
    // Making a break iterator loads its rules; each thread keeps one.
    thread_local std::unique_ptr<icu::BreakIterator> breaks;
    if (!breaks) {
        UErrorCode status = U_ZERO_ERROR;
        breaks.reset(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status) || !breaks) {
            // Dropping the failed iterator makes a later call try to create it again.
            breaks.reset();
            throw UnicodeError("ICU has no character break data");
        }
    }
    breaks->setText(unicode);
    // Each pair of consecutive boundaries bounds one cluster. For empty text, first is 0 and next
    // is DONE at once, so no clusters are returned.
    for (int32_t start = breaks->first(), end = breaks->next(); end != icu::BreakIterator::DONE;
         start = end, end = breaks->next()) {
        clusters.push_back(encoded(unicode.tempSubStringBetween(start, end)));
    }
    return clusters;
}

std::string repairingUtf8(std::string_view text) {
    // Valid text is copied unchanged, without a round trip through UTF-16.
    if (isValidUtf8(text)) return std::string(text);
    // ICU's decoder substitutes U+FFFD for each maximal malformed part.
    return encoded(icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size()))));
}

bool isLetterOrMark(char32_t scalar) {
    const char major = majorCategory(generalCategory(scalar));
    return major == 'L' || major == 'M';
}

bool isControlOrFormat(char32_t scalar) {
    const GeneralCategory category = generalCategory(scalar);
    return category == GeneralCategory::Cc || category == GeneralCategory::Cf;
}

bool isDecimalDigit(char32_t scalar) { return generalCategory(scalar) == GeneralCategory::Nd; }

// Alphabetic is a property, not a category, so it also covers some marks and letter numbers
// besides L*.
bool isAlphabetic(char32_t scalar) { return u_hasBinaryProperty(static_cast<UChar32>(scalar), UCHAR_ALPHABETIC); }

bool isNumeric(char32_t scalar) {
    return u_getIntPropertyValue(static_cast<UChar32>(scalar), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

bool isUppercase(char32_t scalar) { return u_hasBinaryProperty(static_cast<UChar32>(scalar), UCHAR_UPPERCASE); }

bool isLowercase(char32_t scalar) { return u_hasBinaryProperty(static_cast<UChar32>(scalar), UCHAR_LOWERCASE); }

}  // namespace platform::unicode
