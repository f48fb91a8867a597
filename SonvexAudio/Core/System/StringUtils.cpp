#include "SonvexAudio/Core/System/StringUtils.hpp"

#include <algorithm>
#include <memory>
#include <string>

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

namespace sonvex {
namespace {

// The string's extended grapheme clusters, each in canonical decomposition
// (NFD) so that canonically equivalent characters compare equal.
std::vector<std::u16string> canonicalCharacters(std::string_view text) {
    std::vector<std::u16string> characters;
    if (text.empty()) return characters;
    // ASCII needs no tables (and words and terms mostly are): every byte is
    // a character of its own but for CR LF.
    if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        characters.reserve(text.size());
        for (std::size_t at = 0; at < text.size(); ++at) {
            if (text[at] == '\r' && at + 1 < text.size() && text[at + 1] == '\n') {
                characters.emplace_back(u"\r\n");
                ++at;
            } else {
                characters.emplace_back(1, static_cast<char16_t>(text[at]));
            }
        }
        return characters;
    }
    const auto unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));

    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    // Making a break iterator loads its rules and costs far more than one
    // distance; each thread keeps its own (an iterator is not thread-safe).
    thread_local const std::unique_ptr<icu::BreakIterator> threadBreaks = [] {
        UErrorCode made = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> iterator(
            icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), made));
        return U_SUCCESS(made) ? std::move(iterator) : nullptr;
    }();
    icu::BreakIterator* breaks = threadBreaks.get();
    if (U_FAILURE(status) || !nfd || !breaks) {
        // Without ICU data fall back to code units; still a valid distance.
        for (int32_t i = 0; i < unicode.length(); ++i) characters.emplace_back(1, unicode.charAt(i));
        return characters;
    }
    breaks->setText(unicode);
    for (int32_t start = breaks->first(), end = breaks->next(); end != icu::BreakIterator::DONE;
         start = end, end = breaks->next()) {
        UErrorCode normalizeStatus = U_ZERO_ERROR;
        const auto cluster = nfd->normalize(unicode.tempSubStringBetween(start, end), normalizeStatus);
        const auto& chosen = U_SUCCESS(normalizeStatus) ? cluster : unicode.tempSubStringBetween(start, end);
        characters.emplace_back(reinterpret_cast<const char16_t*>(chosen.getBuffer()), chosen.length());
    }
    return characters;
}

}  // namespace

int StringUtils::levenshteinDistance(std::string_view a, std::string_view b) {
    return levenshteinDistance(canonicalCharacters(a), canonicalCharacters(b));
}

}  // namespace sonvex
