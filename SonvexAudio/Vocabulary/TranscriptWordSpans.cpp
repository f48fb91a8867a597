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

// The first start in [from, lastStart] at which `pattern` occurs in
// `haystack` and `accept` takes it. Knuth-Morris-Pratt: the search reads
// each byte it passes once, and no further than lastStart plus the
// pattern's length.
template <class Accept>
std::optional<std::size_t> firstOccurrence(std::string_view haystack, std::string_view pattern, std::size_t from,
                                           std::size_t lastStart, const Accept& accept) {
    const std::size_t length = pattern.size();
    if (length == 0 || from > lastStart) return std::nullopt;
    std::vector<std::size_t> failure(length, 0);
    for (std::size_t i = 1, k = 0; i < length; ++i) {
        while (k > 0 && pattern[i] != pattern[k]) k = failure[k - 1];
        if (pattern[i] == pattern[k]) ++k;
        failure[i] = k;
    }
    std::size_t matched = 0;
    for (std::size_t at = from; at < haystack.size(); ++at) {
        while (matched > 0 && haystack[at] != pattern[matched]) matched = failure[matched - 1];
        if (haystack[at] == pattern[matched]) ++matched;
        if (matched == length) {
            const std::size_t start = at + 1 - length;
            if (start > lastStart) return std::nullopt;
            if (accept(start)) return start;
            matched = failure[length - 1];
        }
        // Any later occurrence starts where the partial match does.
        if (at + 1 - matched > lastStart) return std::nullopt;
    }
    return std::nullopt;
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
    const std::size_t size = text.size();
    constexpr std::size_t inside = static_cast<std::size_t>(-1);
    // The character starting at each byte (characterCount at the end), or
    // `inside`.
    std::vector<std::size_t> characterAtByte(size + 1, inside);
    for (std::size_t i = 0; i < characterCount; ++i) characterAtByte[(*characters)[i].begin] = i;
    characterAtByte[size] = characterCount;
    const auto offsetOf = [&](std::size_t position) {
        return position == characterCount ? size : (*characters)[position].begin;
    };
    // For each position: the first letter or number at or after it, and the
    // end of the last one before it (0 when none).
    std::vector<std::size_t> nextLetter(characterCount + 1, characterCount);
    std::vector<std::size_t> afterLastLetter(characterCount + 1, 0);
    for (std::size_t i = characterCount; i-- > 0;) {
        const bool letter = vocabularytext::isLetterOrNumber(
            text.substr((*characters)[i].begin, (*characters)[i].end - (*characters)[i].begin));
        nextLetter[i] = letter ? i : nextLetter[i + 1];
    }
    for (std::size_t i = 0; i < characterCount; ++i)
        afterLastLetter[i + 1] = nextLetter[i] == i ? i + 1 : afterLastLetter[i];

    // A placement puts every word where it occurs exactly, in order, with
    // nothing but characters that are neither letters nor numbers before,
    // between and after the words. Every letter or number is then covered
    // by the words, in order, so each word covers the same letters in every
    // placement: one holding a letter has one place, and one without lies
    // in the same run free of letters in all of them. Placements are
    // therefore closed under taking, word by word, the earlier (or the
    // later) of two: the earliest placement is found by putting each word
    // at its first occurrence from the cursor, the latest by putting each
    // at its last occurrence from the end backwards, and there is exactly
    // one placement when the two agree. Each search passes over the bytes
    // up to its occurrence once, so the whole costs the text and the words.
    struct Placed {
        std::size_t begin = 0;
        std::size_t end = 0;
    };
    std::vector<Placed> earliest(n);
    std::size_t cursor = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::string& word = words[i];
        // Starts run from the cursor up to and including the first letter
        // or number after it.
        const auto start =
            firstOccurrence(text, word, offsetOf(cursor), offsetOf(nextLetter[cursor]), [&](std::size_t at) {
                return characterAtByte[at] != inside && characterAtByte[at + word.size()] != inside;
            });
        if (!start) return none;
        earliest[i] = {characterAtByte[*start], characterAtByte[*start + word.size()]};
        cursor = earliest[i].end;
    }
    // A complete placement leaves no letter or number after the last word.
    if (nextLetter[cursor] != characterCount) return none;

    // The latest placement, on the text read backwards: a word's end runs
    // from the following word's start (or the end of the text) down to the
    // end of the last letter or number before it.
    const std::string reversedText(text.rbegin(), text.rend());
    std::size_t bound = characterCount;
    for (std::size_t i = n; i-- > 0;) {
        const std::string reversedWord(words[i].rbegin(), words[i].rend());
        const std::size_t length = reversedWord.size();
        const auto mirroredEnd = firstOccurrence(reversedText, reversedWord, size - offsetOf(bound),
                                                 size - offsetOf(afterLastLetter[bound]), [&](std::size_t at) {
                                                     return characterAtByte[size - at] != inside &&
                                                            characterAtByte[size - at - length] != inside;
                                                 });
        if (!mirroredEnd) return none;
        const std::size_t end = characterAtByte[size - *mirroredEnd];
        const std::size_t begin = characterAtByte[size - *mirroredEnd - length];
        if (begin != earliest[i].begin || end != earliest[i].end) return none;
        bound = begin;
    }

    std::vector<std::optional<IndexRange>> ranges;
    ranges.reserve(n);
    for (const auto& placed : earliest) ranges.push_back(coreRange(text, *characters, placed.begin, placed.end));
    return ranges;
}

}  // namespace sonvex
