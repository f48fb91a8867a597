/*
 * Tests single characters against fixed lists of word-leading and word-trailing punctuation. It
 * then uses those lists to trim each space-separated word of a text, keeping punctuation inside a
 * word.
 */
#include "SonvexAudio/Vocabulary/WordPunctuation.hpp"

#include "SonvexAudio/Vocabulary/VocabularyText.hpp"

#include <algorithm>
#include <array>

namespace sonvex {

namespace {

// The straight double quote is in both lists, so it is trimmed at either end of a word.
constexpr std::array<std::string_view, 13> trailing = {".", ",", "!", "?",  ";",      ":",     "\u2026",
                                                       ")", "]", "}", "\"", "\u201D", "\u00BB"};
constexpr std::array<std::string_view, 8> leading = {"(", "[", "{", "\"", "\u201C", "\u00AB", "\u00BF", "\u00A1"};

}  // namespace

bool isTrailingWordPunctuation(std::string_view character) {
    return std::find(trailing.begin(), trailing.end(), character) != trailing.end();
}

bool isLeadingWordPunctuation(std::string_view character) {
    return std::find(leading.begin(), leading.end(), character) != leading.end();
}

// For example, "(“Hi!”) e.g. ..." gives "Hi e.g". The leading and trailing marks go, the inner dot
// of "e.g." stays, and "..." is left empty and dropped. Runs of spaces collapse to one.
std::string strippingWordPunctuation(std::string_view text) {
    std::vector<std::string> kept;
    for (const auto& piece : vocabularytext::splitting(text, ' ')) {
        const auto characters = vocabularytext::characterSpans(piece);
        std::size_t first = 0;
        std::size_t last = characters.size();
        const auto at = [&](std::size_t index) {
            // Comparing whole grapheme clusters keeps a character carrying a combining mark from
            // matching a bare punctuation entry.
            return std::string_view(piece).substr(characters[index].begin,
                                                  characters[index].end - characters[index].begin);
        };
        while (first < last && isLeadingWordPunctuation(at(first))) ++first;
        while (last > first && isTrailingWordPunctuation(at(last - 1))) --last;
        if (first < last)
            kept.push_back(piece.substr(characters[first].begin, characters[last - 1].end - characters[first].begin));
    }
    return vocabularytext::joined(kept, " ");
}

}  // namespace sonvex
