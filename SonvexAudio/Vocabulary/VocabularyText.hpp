#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace sonvex {

// Whether a token piece starts a word: it begins with the word-boundary
// marker "▁" (U+2581) or a space.
bool isWordBoundary(std::string_view piece);
// The piece without one leading "▁" or space; other pieces unchanged.
std::string stripWordBoundaryPrefix(std::string_view piece);

// Character-level helpers of vocabulary matching. A character is a
// user-perceived character (an extended grapheme cluster); its letter,
// number and case tests look at its first scalar. Everything that decodes
// text throws platform::unicode::UnicodeError for malformed UTF-8.
namespace vocabularytext {

// One character's bytes: [begin, end).
struct CharacterSpan {
    std::size_t begin = 0;
    std::size_t end = 0;
};

// The characters of the text, in order.
std::vector<CharacterSpan> characterSpans(std::string_view text);
std::size_t characterCount(std::string_view text);
// The text without its last `count` characters (empty when it has fewer).
std::string droppingLastCharacters(std::string_view text, std::size_t count);

// A letter (Alphabetic) or a number (any numeric type).
bool isLetterOrNumber(std::string_view character);
// A scalar of the alphanumerics set: Unicode letters, marks and numbers.
bool isAlphanumeric(char32_t scalar);
bool containsAlphanumeric(std::string_view text);
// Only the characters that are letters or numbers, in order.
std::string lettersAndNumbers(std::string_view text);

// Every right single quotation mark (U+2019) turned into an apostrophe.
std::string unifyingApostrophes(std::string_view text);
// The text cut at `separator`, empty pieces dropped.
std::vector<std::string> splitting(std::string_view text, char separator);
std::string joined(const std::vector<std::string>& words, std::string_view separator);

}  // namespace vocabularytext
}  // namespace sonvex
