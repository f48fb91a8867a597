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

icu::UnicodeString decoded(std::string_view text) {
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
    if (U_FAILURE(status) || found == nullptr) throw UnicodeError(std::string("ICU has no ") + name + " data");
    return *found;
}

icu::UnicodeString normalized(const icu::UnicodeString& text, const icu::Normalizer2& form) {
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString result = form.normalize(text, status);
    if (U_FAILURE(status)) throw UnicodeError(std::string("normalisation failed: ") + u_errorName(status));
    return result;
}

}  // namespace

std::string lowercased(std::string_view text) {
    icu::UnicodeString unicode = decoded(text);
    unicode.toLower(icu::Locale::getRoot());
    return encoded(unicode);
}

std::string nfkc(std::string_view text) {
    return encoded(normalized(decoded(text), normalizer(&icu::Normalizer2::getNFKCInstance, "NFKC")));
}

std::string nfd(std::string_view text) {
    return encoded(normalized(decoded(text), normalizer(&icu::Normalizer2::getNFDInstance, "NFD")));
}

std::string foldingDiacritics(std::string_view text) {
    const icu::UnicodeString decomposed =
        normalized(decoded(text), normalizer(&icu::Normalizer2::getNFDInstance, "NFD"));
    icu::UnicodeString kept;
    for (int32_t at = 0; at < decomposed.length();) {
        const UChar32 scalar = decomposed.char32At(at);
        at += U16_LENGTH(scalar);
        if (u_charType(scalar) != U_NON_SPACING_MARK) kept.append(scalar);
    }
    return encoded(normalized(kept, normalizer(&icu::Normalizer2::getNFCInstance, "NFC")));
}

bool canonicallyEqual(std::string_view a, std::string_view b) {
    const auto& form = normalizer(&icu::Normalizer2::getNFDInstance, "NFD");
    return normalized(decoded(a), form) == normalized(decoded(b), form);
}

std::vector<std::string> graphemeClusters(std::string_view text) {
    std::vector<std::string> clusters;
    const icu::UnicodeString unicode = decoded(text);
    if (unicode.isEmpty()) return clusters;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> breaks(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !breaks) throw UnicodeError("ICU has no character break data");
    breaks->setText(unicode);
    for (int32_t start = breaks->first(), end = breaks->next(); end != icu::BreakIterator::DONE;
         start = end, end = breaks->next()) {
        clusters.push_back(encoded(unicode.tempSubStringBetween(start, end)));
    }
    return clusters;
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

}  // namespace platform::unicode
