/*
 * Finds where vocabulary terms already appear word for word in a timed transcript, and lets a CTC
 * match candidate check that its replacement keeps those occurrences intact.
 * findExactTermOccurrences groups the terms' normalised forms by word count, slides a window of
 * each length over the normalised words and records every matching range, also trying the text
 * with a possessive ending removed. respectsExactOccurrences takes those ranges and rejects a
 * candidate whose span only partly covers one, or whose replacement does not hold the occurrence's
 * letters at the matching edge.
 */
#include "SonvexAudio/Vocabulary/ExactOccurrences.hpp"

#include "SonvexAudio/Vocabulary/CTCMatchCandidate.hpp"
#include "SonvexAudio/Vocabulary/ReplacementGuards.hpp"
#include "SonvexAudio/Vocabulary/VocabularyRescorer.hpp"
#include "SonvexAudio/Vocabulary/VocabularyText.hpp"

#include <algorithm>
#include <set>
#include <unordered_set>

namespace sonvex {

using namespace vocabularytext;

namespace {

// Terms and transcript words go through the same two steps, so they are compared in one form.
std::string normalizedUnified(std::string_view text) {
    return VocabularyRescorer::normalize(unifyingApostrophes(text));
}

std::string lettersOfNormalized(std::string_view text) { return lettersAndNumbers(normalizedUnified(text)); }

}  // namespace

ExactOccurrences findExactTermOccurrences(const std::vector<RescorerWordTiming>& words,
                                          const std::vector<CustomVocabularyTerm>& terms) {
    // std::map walks lengths in ascending order, and each set drops duplicate forms of the same
    // length.
    std::map<std::size_t, std::unordered_set<std::string>> formsByLength;
    for (const auto& term : terms) {
        std::string form = normalizedUnified(term.text());
        const std::size_t length = splitting(form, ' ').size();
        // A form with no words, or with more words than the transcript, can never match and is
        // skipped.
        if (length == 0 || length > words.size()) continue;
        formsByLength[length].insert(std::move(form));
    }
    std::vector<std::string> normalizedWords;
    normalizedWords.reserve(words.size());
    for (const auto& word : words) normalizedWords.push_back(normalizedUnified(word.word));

    ExactOccurrences found;
    std::set<WordRange> ranges;
    for (const auto& [length, forms] : formsByLength) {
        for (std::size_t k = 0; k + length <= words.size(); ++k) {
            std::vector<std::string> run;
            for (std::size_t i = k; i < k + length; ++i)
                if (!normalizedWords[i].empty()) run.push_back(normalizedWords[i]);
            const std::string text = joined(run, " ");
            std::vector<std::string> variants{text};
            // Only texts of three or more characters get a possessive variant. One ending in "'s"
            // is also tried without those two characters, and one ending in "s'" without the
            // apostrophe; e.g. "kafka's" also tries "kafka", and "jones'" also tries "jones".
            if (characterCount(text) >= 3) {
                if (text.ends_with("'s"))
                    variants.push_back(text.substr(0, text.size() - 2));
                else if (text.ends_with("s'"))
                    variants.push_back(text.substr(0, text.size() - 1));
            }
            // A range is half-open: it covers words k up to but not including k + length.
            const WordRange range{static_cast<int>(k), static_cast<int>(k + length)};
            for (const auto& variant : variants) {
                if (!forms.contains(variant)) continue;
                // The set merges a range matched by more than one variant, while rangesByForm
                // lists it under each form it matched.
                ranges.insert(range);
                found.rangesByForm[variant].push_back(range);
            }
        }
    }
    // The ranges come out sorted by WordRange's ordering and without duplicates.
    found.ranges.assign(ranges.begin(), ranges.end());
    return found;
}

bool CTCMatchCandidate::respectsExactOccurrences(const std::vector<WordRange>& ranges,
                                                 const std::vector<RescorerWordTiming>& words) const {
    // A candidate that covers no words is rejected outright.
    if (spanIndices.empty()) return false;
    const int first = spanIndices.front();
    const int end = spanIndices.back() + 1;
    // The replacement is compared by its letters and numbers only, after the original phrase's
    // possessive is applied to the term.
    const std::string replacement = lettersOfNormalized(applyingPossessive(vocabTerm, originalPhrase));
    const auto replacementCharacters = characterSpans(replacement);

    for (const auto& range : ranges) {
        // The half-open intervals [range.start, range.end) and [first, end) must intersect, and
        // empty ones never count.
        const bool overlaps = range.start < end && first < range.end && range.start != range.end && first != end;
        if (!overlaps) continue;
        // A range that sticks out of the span would be cut by the replacement, so the candidate is
        // rejected; e.g. a span over words 2 to 3 against a range over words 3 to 4.
        if (range.start < first || range.end > end) return false;
        std::string occurrence;
        for (int index = range.start; index < range.end; ++index) {
            if (index < 0 || static_cast<std::size_t>(index) >= words.size())
                throw std::out_of_range("occurrence word index " + std::to_string(index) + " outside " +
                                        std::to_string(words.size()) + " words");
            // Words are joined with no separator, to match the letters-only form of the
            // replacement.
            occurrence += words[static_cast<std::size_t>(index)].word;
        }
        occurrence = lettersOfNormalized(occurrence);
        if (occurrence.empty()) continue;
        // The occurrence has letters to keep, but the replacement has none, so the occurrence
        // would be lost.
        if (replacement.empty()) return false;
        // The occurrence must sit in the replacement where it sits in the
        // span: at its start exactly when it starts the span, at its end
        // exactly when it ends it.
        const bool mustBegin = range.start == first;
        const bool mustEnd = range.end == end;
        bool placed = false;
        // Matches may start only at character starts and must end at a character start or at the
        // end of the string, so an occurrence never begins or ends inside a multi-byte character.
        for (const auto& character : replacementCharacters) {
            const std::size_t at = character.begin;
            if (replacement.compare(at, occurrence.size(), occurrence) != 0) continue;
            const std::size_t stopAt = at + occurrence.size();
            const bool boundary = stopAt == replacement.size() ||
                                  std::any_of(replacementCharacters.begin(), replacementCharacters.end(),
                                              [&](const CharacterSpan& span) { return span.begin == stopAt; });
            if (!boundary) continue;
            // E.g. for a span over words 2 to 4, a range over word 2 alone must be a prefix of the
            // replacement that does not reach its end, and a range over word 3 alone must sit
            // strictly inside it.
            if ((at == 0) == mustBegin && (stopAt == replacement.size()) == mustEnd) {
                placed = true;
                break;
            }
        }
        if (!placed) return false;
    }
    return true;
}

}  // namespace sonvex
