/*
 * Holds the stopword lists and the text tests that the rescorer's guards apply before a
 * replacement is accepted. Both lists are built once from shared word arrays. stopwordGuard blocks
 * single stopwords and raises the bar for spans holding one. shortWordThreshold raises it for
 * words that are short both outright and against the term. The possessive helpers compare and
 * rebuild texts after unifying apostrophes, and the rest are small index and splitting helpers.
 */
#include "SonvexAudio/Vocabulary/ReplacementGuards.hpp"

#include "Platform/Unicode/UnicodeForms.hpp"
#include "Platform/Unicode/UnicodeText.hpp"
#include "SonvexAudio/Core/System/StringUtils.hpp"
#include "SonvexAudio/Vocabulary/ContextBiasingConstants.hpp"
#include "SonvexAudio/Vocabulary/VocabularyRescorer.hpp"
#include "SonvexAudio/Vocabulary/VocabularyText.hpp"

#include <algorithm>
#include <stdexcept>

namespace sonvex {

namespace unicode = platform::unicode;
using namespace vocabularytext;

namespace {

// Both lists share their head; the single-word list adds common verbs and
// adverbs that are fine inside a span.
constexpr std::string_view sharedStopwords[] = {
    "a",      "an",      "the",   "some", "any",  "no",   "every", "each",  "all",  "and",   "or",
    "but",    "so",      "if",    "then", "than", "as",   "in",    "on",    "at",   "to",    "for",
    "of",     "with",    "by",    "from", "up",   "down", "out",   "about", "into", "over",  "after",
    "before", "between", "under", "is",   "are",  "was",  "were",  "be",    "been", "being", "am",
    "have",   "has",     "had",   "do",   "does", "did",  "will",  "would", "can",  "could"};
constexpr std::string_view verbStopwords[] = {"go",  "goes", "went", "come", "comes", "came",   "get",
                                              "got", "take", "took", "make", "made",  "say",    "said",
                                              "see", "saw",  "know", "knew", "think", "thought"};
constexpr std::string_view pronounStopwords[] = {"i",     "you",   "he",   "she",  "it",    "we",    "they", "me",
                                                 "him",   "her",   "us",   "them", "my",    "your",  "his",  "its",
                                                 "our",   "their", "this", "that", "these", "those", "who",  "what",
                                                 "which", "where", "when", "how",  "why"};
constexpr std::string_view adverbStopwords[] = {"just",  "also", "only",  "even",  "still", "now", "here",
                                                "there", "very", "well",  "back",  "way",   "own", "new",
                                                "old",   "good", "great", "first", "last"};

// Folds every list into one set; a word that appears in more than one list is stored once.
template <class... Lists>
std::unordered_set<std::string> setOf(const Lists&... lists) {
    std::unordered_set<std::string> set;
    const auto add = [&set](const auto& list) {
        for (const std::string_view word : list) set.emplace(word);
    };
    (add(lists), ...);
    return set;
}

bool endsWith(std::string_view text, std::string_view suffix) { return text.ends_with(suffix); }

// Strips leading and trailing characters whose general category is punctuation, but stops at an
// ASCII or U+2019 apostrophe, so a possessive at either end survives. Example: "(Jones')" becomes
// "Jones'".
std::string trimmingPunctuationKeepingApostrophes(std::string_view text) {
    const auto trimmed = [](char32_t scalar) {
        return scalar != U'\'' && scalar != U'\u2019' &&
               unicode::majorCategory(unicode::generalCategory(scalar)) == 'P';
    };
    const std::u32string scalars = unicode::scalars(text);
    std::size_t first = 0;
    std::size_t last = scalars.size();
    while (first < last && trimmed(scalars[first])) ++first;
    while (last > first && trimmed(scalars[last - 1])) --last;
    return unicode::utf8(std::u32string_view(scalars).substr(first, last - first));
}

std::string normalizedUnified(std::string_view text) {
    return VocabularyRescorer::normalize(unifyingApostrophes(text));
}

}  // namespace

const std::unordered_set<std::string>& singleWordStopwords() {
    // Built on the first call only; the returned reference stays valid for the rest of the
    // program.
    static const auto set = setOf(sharedStopwords, verbStopwords, pronounStopwords, adverbStopwords);
    return set;
}

const std::unordered_set<std::string>& spanStopwords() {
    static const auto set = setOf(sharedStopwords, pronounStopwords);
    return set;
}

VocabularyRescorer::GuardDecision VocabularyRescorer::stopwordGuard(std::string_view word, int spanLength,
                                                                    const std::vector<std::string>& spanWords,
                                                                    std::string_view /*replacement*/,
                                                                    const std::unordered_set<std::string>& termForms,
                                                                    float threshold) {
    // A single word is blocked only when it is listed and is not itself a form of some term. The
    // lookup compares exact bytes, so a capitalised word does not match. The threshold passes
    // through unchanged.
    if (spanLength == 1) {
        const std::string key(word);
        return {singleWordStopwords().contains(key) && !termForms.contains(key), threshold};
    }
    // A span is never blocked here; one stopword in it lifts the threshold to at least the
    // stopword-span similarity. A span length below one changes nothing.
    if (spanLength >= 2) {
        for (const auto& spanWord : spanWords)
            if (spanStopwords().contains(spanWord))
                return {false, std::max(threshold, ContextBiasingConstants::stopwordSpanSimilarity)};
    }
    return {false, threshold};
}

float VocabularyRescorer::shortWordThreshold(std::string_view word, std::string_view term, float /*similarity*/,
                                             float threshold) {
    // Both lengths count user-perceived characters. The threshold is lifted only when the ratio is
    // under its bound and the word is no longer than the short-word maximum. For example, a
    // 3-character word against a 12-character term gives a ratio of 0.25.
    const std::size_t wordLength = characterCount(word);
    const float ratio = static_cast<float>(wordLength) / static_cast<float>(characterCount(term));
    if (ratio >= ContextBiasingConstants::lengthRatioThreshold ||
        wordLength > static_cast<std::size_t>(ContextBiasingConstants::shortWordMaxLength))
        return threshold;
    return std::max(threshold, ContextBiasingConstants::shortWordSimilarity);
}

bool matchesIgnoringPossessive(std::string_view a, std::string_view b) {
    const std::string unifiedA = unifyingApostrophes(a);
    const std::string unifiedB = unifyingApostrophes(b);
    // The comparison is byte-exact after unifying apostrophes, and only the possessive of `a` is
    // dropped. Example: "acme's" matches "acme", and "jones'" matches "jones" because the
    // apostrophe follows an s in both. "acme" does not match "acme's".
    if (unifiedA == unifiedB) return true;
    if (endsWith(unifiedA, "'s") && !endsWith(unifiedB, "'s") &&
        std::string_view(unifiedA).substr(0, unifiedA.size() - 2) == unifiedB)
        return true;
    return endsWith(unifiedA, "s'") && endsWith(unifiedB, "s") &&
           std::string_view(unifiedA).substr(0, unifiedA.size() - 1) == unifiedB;
}

std::string applyingPossessive(std::string_view replacement, std::string_view replaced) {
    const std::string core = trimmingPunctuationKeepingApostrophes(replaced);
    const std::string unifiedCore = unifyingApostrophes(core);
    const std::string test = unicode::lowercased(unifiedCore);
    // k is how many trailing characters the possessive takes: 2 for "'s", or 1 for an apostrophe
    // after s. Without either, the replacement returns as is. The test copy is lower-cased, so
    // "'S" counts too.
    std::size_t k = 0;
    if (endsWith(test, "'s"))
        k = 2;
    else if (endsWith(test, "s'"))
        k = 1;
    else
        return std::string(replacement);
    // A core under three characters gets no possessive. The check also leaves at least two
    // character spans for the suffix copy below.
    if (characterCount(core) < 3) return std::string(replacement);

    const std::string r = normalizedUnified(replacement);
    if (endsWith(r, "'s") || endsWith(r, "'")) return std::string(replacement);
    const std::string base = VocabularyRescorer::normalize(droppingLastCharacters(unifiedCore, k));
    const std::vector<std::string> baseWords = splitting(base, ' ');
    // With several base words, the possessive is added only if the replacement's letters resemble
    // the whole base more than the base without its last word. A tie returns the replacement bare.
    if (baseWords.size() >= 2) {
        // Only when the replacement covers the word that carried the
        // possessive, not just the words before it.
        const auto letters = [](std::string_view text) { return lettersAndNumbers(normalizedUnified(text)); };
        const std::string replacementLetters = letters(r);
        const float whole = VocabularyRescorer::stringSimilarity(letters(base), replacementLetters);
        const std::vector<std::string> leading(baseWords.begin(), baseWords.end() - 1);
        const float withoutLast =
            VocabularyRescorer::stringSimilarity(letters(joined(leading, " ")), replacementLetters);
        if (!(whole > withoutLast)) return std::string(replacement);
    }
    if (k == 2) {
        // If the replacement ends in s and dropping that s brings it closer to the base, that s is
        // taken as the possessive's own. Example: base acme and replacement acmes give distance 0
        // without the s and 1 with it, so acmes is returned without "'s".
        if (endsWith(r, "s") && StringUtils::levenshteinDistance(base, droppingLastCharacters(r, 1)) <
                                    StringUtils::levenshteinDistance(base, r))
            return std::string(replacement);
        const auto spans = characterSpans(core);
        // The suffix is copied from the replaced text, so its apostrophe style and letter case are
        // kept.
        return std::string(replacement) + core.substr(spans[spans.size() - 2].begin);
    }
    // A plural possessive adds a plain apostrophe, and only when the replacement ends in s.
    return endsWith(r, "s") ? std::string(replacement) + "'" : std::string(replacement);
}

std::string phrase(const std::vector<std::string>& words, const std::vector<int>& indices) {
    std::vector<std::string> kept;
    for (const int index : indices) {
        if (index < 0 || static_cast<std::size_t>(index) >= words.size())
            throw std::out_of_range("phrase: word index " + std::to_string(index) + " outside " +
                                    std::to_string(words.size()) + " words");
        if (!words[static_cast<std::size_t>(index)].empty()) kept.push_back(words[static_cast<std::size_t>(index)]);
    }
    return joined(kept, " ");
}

bool isDisjoint(const std::vector<int>& indices, const std::set<int>& from) {
    return std::none_of(indices.begin(), indices.end(), [&](int index) { return from.contains(index); });
}

// Splits only on the ASCII space and hyphen bytes. Example: "Wi-Fi  net" gives Wi, Fi and net.
std::vector<std::string> splitWords(std::string_view text) {
    std::vector<std::string> words;
    std::string current;
    for (const char c : text) {
        if (c == ' ' || c == '-') {
            if (!current.empty()) words.push_back(std::move(current));
            current.clear();
        } else {
            current += c;
        }
    }
    if (!current.empty()) words.push_back(std::move(current));
    return words;
}

}  // namespace sonvex
