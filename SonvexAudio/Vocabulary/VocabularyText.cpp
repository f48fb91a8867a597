/*
 * Implements token-piece boundary tests and grapheme-cluster text helpers on top of the platform
 * Unicode routines. Offsets and counts are in extended grapheme clusters rather than bytes or
 * scalars. Character-class tests decode only a character's first scalar.
 */
#include "SonvexAudio/Vocabulary/VocabularyText.hpp"

#include "Platform/Unicode/UnicodeForms.hpp"
#include "Platform/Unicode/UnicodeScalars.hpp"
#include "Platform/Unicode/UnicodeText.hpp"

namespace sonvex {

namespace unicode = platform::unicode;

namespace {

constexpr std::string_view marker = "\u2581";
constexpr std::string_view rightSingleQuote = "\u2019";

// Returns 0 for empty text or any non-scalar step. Malformed input is sent back through scalars()
// only so that its error carries the position.
char32_t firstScalar(std::string_view text) {
    std::size_t offset = 0;
    const auto step = unicode::nextScalar(text, offset);
    if (step.kind == unicode::ScalarStep::Kind::malformed) unicode::scalars(text);  // throws with the position
    return step.kind == unicode::ScalarStep::Kind::scalar ? step.scalar : 0;
}

}  // namespace

bool isWordBoundary(std::string_view piece) { return piece.starts_with(marker) || piece.starts_with(' '); }

// Removes at most one prefix, so "▁ foo" becomes " foo".
std::string stripWordBoundaryPrefix(std::string_view piece) {
    if (piece.starts_with(marker)) return std::string(piece.substr(marker.size()));
    if (piece.starts_with(' ')) return std::string(piece.substr(1));
    return std::string(piece);
}

namespace vocabularytext {

std::vector<CharacterSpan> characterSpans(std::string_view text) {
    std::vector<CharacterSpan> spans;
    std::size_t at = 0;
    // A valid text's clusters are its own bytes, so their lengths give the
    // offsets.
    for (const auto& character : unicode::graphemeClusters(text)) {
        spans.push_back({at, at + character.size()});
        at += character.size();
    }
    return spans;
}

std::size_t characterCount(std::string_view text) { return unicode::graphemeClusters(text).size(); }

// Cuts at the start of the count-th cluster from the end. For example, "abc" with count 2 uses
// spans[1].begin == 1 and gives "a".
std::string droppingLastCharacters(std::string_view text, std::size_t count) {
    const auto spans = characterSpans(text);
    if (count >= spans.size()) return {};
    return std::string(text.substr(0, spans[spans.size() - count].begin));
}

// Goes by the Alphabetic and Numeric properties of the first scalar, while isAlphanumeric goes by
// general category. The two can disagree, for example on marks.
bool isLetterOrNumber(std::string_view character) {
    if (character.empty()) return false;
    const char32_t scalar = firstScalar(character);
    return unicode::isAlphabetic(scalar) || unicode::isNumeric(scalar);
}

bool isAlphanumeric(char32_t scalar) {
    // The major category is the general category's first letter: letter, mark or number.
    const char major = unicode::majorCategory(unicode::generalCategory(scalar));
    return major == 'L' || major == 'M' || major == 'N';
}

bool containsAlphanumeric(std::string_view text) {
    for (const char32_t scalar : unicode::scalars(text))
        if (isAlphanumeric(scalar)) return true;
    return false;
}

std::string lettersAndNumbers(std::string_view text) {
    std::string kept;
    for (const auto& character : unicode::graphemeClusters(text))
        if (isLetterOrNumber(character)) kept += character;
    return kept;
}

// Scans byte by byte. Every byte not starting the three-byte U+2019 sequence is copied as is, so
// other multibyte characters pass through intact.
std::string unifyingApostrophes(std::string_view text) {
    std::string unified;
    unified.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        if (text.substr(at).starts_with(rightSingleQuote)) {
            unified += '\'';
            at += rightSingleQuote.size();
        } else {
            unified += text[at++];
        }
    }
    return unified;
}

std::vector<std::string> splitting(std::string_view text, char separator) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    // The <= lets the final piece after the last separator be taken. Empty text gives an empty
    // vector, and "a  b " gives ["a", "b"].
    while (start <= text.size()) {
        const std::size_t stop = std::min(text.find(separator, start), text.size());
        if (stop > start) pieces.emplace_back(text.substr(start, stop - start));
        start = stop + 1;
    }
    return pieces;
}

// Puts the separator only between words. An empty list gives an empty string.
std::string joined(const std::vector<std::string>& words, std::string_view separator) {
    std::string text;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i) text += separator;
        text += words[i];
    }
    return text;
}

}  // namespace vocabularytext
}  // namespace sonvex
