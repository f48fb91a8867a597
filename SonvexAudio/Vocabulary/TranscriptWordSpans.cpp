// Placing the rescorer's words back in the transcript text and cutting the
// text by UTF-8 byte offsets.
#include "SonvexAudio/Vocabulary/VocabularyRescorer.hpp"

#include "Platform/Unicode/UnicodeText.hpp"
#include "SonvexAudio/Vocabulary/VocabularyText.hpp"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>

namespace sonvex {

namespace unicode = platform::unicode;
using vocabularytext::CharacterSpan;

namespace {

template <std::size_t N>
bool isOneOf(std::string_view character, const std::array<std::string_view, N>& set) {
    return std::find(set.begin(), set.end(), character) != set.end();
}

constexpr std::array<std::string_view, 6> openingQuoteCharacters = {"\"",     "\u201C", "\u00AB",
                                                                    "\u2039", "\u300C", "\u300E"};
constexpr std::array<std::string_view, 6> closingQuoteCharacters = {"\"",     "\u201D", "\u00BB",
                                                                    "\u203A", "\u300D", "\u300F"};
constexpr std::array<std::string_view, 7> clausePunctuationCharacters = {".",      ",",      ";",     "\u2026",
                                                                         "\u3002", "\u3001", "\uFF1B"};
constexpr std::array<std::string_view, 14> wordSymbolCharacters = {"#",  ".", "@", "%", "&", "*",      "/",
                                                                   "\\", "_", "-", "`", "'", "\u2019", "^"};

// The text's characters, or none for malformed UTF-8 or a text too long for
// the ranges' offsets.
std::optional<std::vector<CharacterSpan>> charactersOf(std::string_view text) {
    if (text.size() > static_cast<std::size_t>(INT_MAX) || !unicode::isValidUtf8(text)) return std::nullopt;
    return vocabularytext::characterSpans(text);
}

// The index of the character that starts at `offset`, or the character count
// at the end of the text; none inside a character.
std::optional<std::size_t> characterAt(const std::vector<CharacterSpan>& characters, std::size_t textSize,
                                       std::size_t offset) {
    if (offset == textSize) return characters.size();
    const auto found = std::lower_bound(characters.begin(), characters.end(), offset,
                                        [](const CharacterSpan& span, std::size_t at) { return span.begin < at; });
    if (found == characters.end() || found->begin != offset) return std::nullopt;
    return static_cast<std::size_t>(found - characters.begin());
}

// Core range over characters [first, last) of the text.
std::optional<IndexRange> coreRange(std::string_view text, const std::vector<CharacterSpan>& characters,
                                    std::size_t first, std::size_t last) {
    const auto characterText = [&](std::size_t index) {
        return text.substr(characters[index].begin, characters[index].end - characters[index].begin);
    };
    if (first >= last) return std::nullopt;
    while (isOneOf(characterText(first), openingQuoteCharacters)) {
        ++first;
        if (first == last) return std::nullopt;
    }
    while (isOneOf(characterText(last - 1), closingQuoteCharacters) ||
           isOneOf(characterText(last - 1), clausePunctuationCharacters)) {
        --last;
        if (last <= first) return std::nullopt;
    }
    if (!VocabularyRescorer::isWordEdgeCharacter(characterText(first)) ||
        !VocabularyRescorer::isWordEdgeCharacter(characterText(last - 1)))
        return std::nullopt;
    return IndexRange{static_cast<int>(characters[first].begin), static_cast<int>(characters[last - 1].end)};
}

}  // namespace

bool VocabularyRescorer::isWordEdgeCharacter(std::string_view character) {
    if (character.empty() || !unicode::isValidUtf8(character)) return false;
    if (vocabularytext::isLetterOrNumber(character) || isOneOf(character, wordSymbolCharacters)) return true;
    bool anySymbol = false;
    for (const char32_t scalar : unicode::scalars(character)) {
        switch (unicode::generalCategory(scalar)) {
            case unicode::GeneralCategory::Mn:
            case unicode::GeneralCategory::Mc:
            case unicode::GeneralCategory::Me:
                break;
            case unicode::GeneralCategory::Sm:
            case unicode::GeneralCategory::Sc:
                anySymbol = true;
                break;
            default:
                return false;
        }
    }
    return anySymbol;
}

std::optional<std::string> VocabularyRescorer::substring(std::string_view text, IndexRange utf8Range) {
    if (utf8Range.lowerBound < 0 || utf8Range.upperBound < utf8Range.lowerBound) return std::nullopt;
    const auto lower = static_cast<std::size_t>(utf8Range.lowerBound);
    const auto upper = static_cast<std::size_t>(utf8Range.upperBound);
    if (upper > text.size()) return std::nullopt;
    const auto characters = charactersOf(text);
    if (!characters || !characterAt(*characters, text.size(), lower) || !characterAt(*characters, text.size(), upper))
        return std::nullopt;
    return std::string(text.substr(lower, upper - lower));
}

std::optional<IndexRange> VocabularyRescorer::coreUTF8Range(std::string_view text, std::size_t from, std::size_t to) {
    if (from >= to || to > text.size()) return std::nullopt;
    const auto characters = charactersOf(text);
    if (!characters) return std::nullopt;
    const auto first = characterAt(*characters, text.size(), from);
    const auto last = characterAt(*characters, text.size(), to);
    if (!first || !last) return std::nullopt;
    return coreRange(text, *characters, *first, *last);
}

std::vector<std::optional<IndexRange>> VocabularyRescorer::alignWords(const std::vector<std::string>& words,
                                                                      std::string_view text) {
    const std::size_t n = words.size();
    std::vector<std::optional<IndexRange>> none(n);
    if (n == 0) return none;
    for (const auto& word : words)
        if (word.empty()) return none;
    const auto characters = charactersOf(text);
    if (!characters) return none;

    // Positions are character indices; characterCount is the end of the text.
    const std::size_t characterCount = characters->size();
    std::vector<bool> letterOrNumber(characterCount);
    for (std::size_t i = 0; i < characterCount; ++i)
        letterOrNumber[i] = vocabularytext::isLetterOrNumber(
            text.substr((*characters)[i].begin, (*characters)[i].end - (*characters)[i].begin));
    const auto offsetOf = [&](std::size_t position) {
        return position == characterCount ? text.size() : (*characters)[position].begin;
    };
    // Where `word` ends when it occurs at `position` exactly, on a character
    // boundary.
    const auto matchAt = [&](const std::string& word, std::size_t position) -> std::optional<std::size_t> {
        const std::size_t at = offsetOf(position);
        if (text.compare(at, word.size(), word) != 0 || at + word.size() > text.size()) return std::nullopt;
        return characterAt(*characters, text.size(), at + word.size());
    };

    // The placements counted (up to 2) for every state: word i to be placed
    // at or after cursor c. From a cursor the start positions run up to and
    // including the first letter or number (never the end of the text); the
    // word placed at p leads to the state of the next word at its end. Within a run free of
    // letters and numbers two cursors try the same positions but for those
    // before the later one, so
    //     count(i, c) = here(i, c) + count(i, c + 1)   (c neither letter nor number)
    //     count(i, c) = here(i, c)                      (c a letter or number, or the last character)
    // where here(i, c) counts the placements with word i at c. Computed from
    // the last word back, this is linear in the words times the positions,
    // where trying every position from every cursor took their square.
    using Count = std::uint8_t;
    const auto capped = [](unsigned value) { return static_cast<Count>(std::min(value, 2u)); };
    std::vector<std::vector<Count>> count(n + 1, std::vector<Count>(characterCount + 1, 0));
    // A complete placement leaves no letter or number after the last word.
    for (std::size_t c = characterCount + 1; c-- > 0;) {
        count[n][c] = c == characterCount || (!letterOrNumber[c] && count[n][c + 1] == 1) ? 1 : 0;
    }
    for (std::size_t i = n; i-- > 0;) {
        for (std::size_t c = characterCount; c-- > 0;) {
            const auto end = matchAt(words[i], c);
            const unsigned here = end ? count[i + 1][*end] : 0;
            const bool runGoesOn = !letterOrNumber[c] && c + 1 < characterCount;
            count[i][c] = capped(here + (runGoesOn ? count[i][c + 1] : 0u));
        }
    }
    if (count[0][0] != 1) return none;

    // The one placement: from each state, the one position whose placement
    // leads on to a complete one.
    struct Placed {
        std::size_t begin = 0;
        std::size_t end = 0;
    };
    std::vector<Placed> placement;
    placement.reserve(n);
    std::size_t cursor = 0;
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t p = cursor;; ++p) {
            const auto end = matchAt(words[i], p);
            if (end && count[i + 1][*end] > 0) {
                placement.push_back({p, *end});
                cursor = *end;
                break;
            }
        }
    }

    std::vector<std::optional<IndexRange>> ranges;
    ranges.reserve(n);
    for (const auto& placed : placement) ranges.push_back(coreRange(text, *characters, placed.begin, placed.end));
    return ranges;
}

}  // namespace sonvex
