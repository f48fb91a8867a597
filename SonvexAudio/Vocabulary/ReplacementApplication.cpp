/*
 * Writes chosen vocabulary replacements into the working words and rebuilds the transcript.
 * applyReplacements lets selectReplacements pick from the pending ones. It puts each replacement
 * into the first word of its span, with the span's outer punctuation carried over, and empties the
 * span's other words. Those words stay in the list, so indices still point at the same positions.
 * The replaced indices and result records are in-out and gather across calls, and the returned
 * text, records and wasModified cover all of them.
 */
#include "SonvexAudio/Vocabulary/ReplacementApplication.hpp"

#include "SonvexAudio/Vocabulary/CandidateEvidenceRecorder.hpp"
#include "SonvexAudio/Vocabulary/ReplacementSelection.hpp"
#include "SonvexAudio/Vocabulary/VocabularyRescorer.hpp"
#include "SonvexAudio/Vocabulary/VocabularyText.hpp"
#include "SonvexAudio/Vocabulary/WordPunctuation.hpp"

#include <stdexcept>
#include <string_view>

namespace sonvex {

using namespace vocabularytext;

namespace {

// A text as its characters, each a view of its bytes.
std::vector<std::string_view> charactersOf(std::string_view text) {
    std::vector<std::string_view> characters;
    // Spans are byte offsets into `text`, so each view borrows the caller's buffer and is valid
    // only while that text lives.
    for (const auto& span : characterSpans(text)) characters.push_back(text.substr(span.begin, span.end - span.begin));
    return characters;
}

std::string joinedViews(std::vector<std::string_view>::const_iterator first,
                        std::vector<std::string_view>::const_iterator last) {
    std::string text;
    for (; first != last; ++first) text += *first;
    return text;
}

}  // namespace

std::vector<std::string> words(const std::vector<int>& indices, const std::vector<RescorerWorkingWord>& in) {
    std::vector<std::string> texts;
    texts.reserve(indices.size());
    for (const int index : indices) {
        // The sign test runs first, so a negative index never reaches the unsigned cast.
        if (index < 0 || static_cast<std::size_t>(index) >= in.size())
            throw std::out_of_range("replacement word index " + std::to_string(index) + " outside " +
                                    std::to_string(in.size()) + " words");
        texts.push_back(in[static_cast<std::size_t>(index)].word);
    }
    return texts;
}

std::string VocabularyRescorer::transferPunctuation(std::string_view replacement,
                                                    const std::vector<std::string>& replacedWords) {
    // Empty words are ones an earlier replacement cleared, so punctuation comes from the first and
    // last words that still have text.
    std::vector<const std::string*> kept;
    for (const auto& word : replacedWords)
        if (!word.empty()) kept.push_back(&word);
    if (kept.empty() || replacement.empty()) return std::string(replacement);

    const auto lastWord = charactersOf(*kept.back());
    const auto firstWord = charactersOf(*kept.front());
    std::size_t trailingCount = 0;
    while (trailingCount < lastWord.size() && isTrailingWordPunctuation(lastWord[lastWord.size() - 1 - trailingCount]))
        ++trailingCount;
    std::size_t leadingCount = 0;
    while (leadingCount < firstWord.size() && isLeadingWordPunctuation(firstWord[leadingCount])) ++leadingCount;
    // A word made only of punctuation carries nothing over.
    if (trailingCount == lastWord.size() || leadingCount == firstWord.size()) return std::string(replacement);

    const std::vector<std::string_view> trailing(lastWord.end() - static_cast<std::ptrdiff_t>(trailingCount),
                                                 lastWord.end());
    const std::vector<std::string_view> leading(firstWord.begin(),
                                                firstWord.begin() + static_cast<std::ptrdiff_t>(leadingCount));
    const auto characters = charactersOf(replacement);

    // The marks the replacement already ends with are not doubled.
    std::size_t shared = trailing.size();
    // Finds the longest head of the trailing marks that the replacement already ends with.
    // Example: replaced word "foo?!" gives marks ? and !, and the replacement is "Bar?". Two marks
    // fail against "r?", one matches the final ?, so only ! is appended, giving "Bar?!". The size
    // test keeps the iterator arithmetic inside the replacement.
    while (shared > 0 && !(shared <= characters.size() &&
                           std::equal(trailing.begin(), trailing.begin() + static_cast<std::ptrdiff_t>(shared),
                                      characters.end() - static_cast<std::ptrdiff_t>(shared))))
        --shared;
    std::string result =
        std::string(replacement) + joinedViews(trailing.begin() + static_cast<std::ptrdiff_t>(shared), trailing.end());

    // Likewise the marks it already begins with.
    shared = leading.size();
    // Mirror of the loop above: the longest tail of the leading marks that the replacement already
    // starts with is not repeated. Example: marks ( and a double quote before foo, and a
    // replacement that starts with a double quote. Only ( is prepended.
    while (shared > 0 &&
           !(shared <= characters.size() &&
             std::equal(leading.end() - static_cast<std::ptrdiff_t>(shared), leading.end(), characters.begin())))
        --shared;
    return joinedViews(leading.begin(), leading.end() - static_cast<std::ptrdiff_t>(shared)) + result;
}

VocabularyRescorer::RescoreOutput VocabularyRescorer::applyReplacements(const std::vector<PendingReplacement>& pending,
                                                                        std::vector<WorkingWord>& words,
                                                                        std::set<int>& replacedIndices,
                                                                        std::vector<RescoringResult>& replacements,
                                                                        CandidateEvidenceRecorder* evidence) {
    // Selection starts from replacedIndices, so a word replaced in an earlier call is not replaced
    // again.
    const std::vector<PendingReplacement> selected = selectReplacements(pending, replacedIndices);
    std::set<int> appliedIDs;
    for (const auto& p : selected) {
        const auto& span = p.candidate.spanIndices;
        if (!span.empty()) {
            // Qualified because the parameter `words` hides the free function. The texts are
            // copied out before the first word is overwritten below, so punctuation is read from
            // the words as they were.
            const std::vector<std::string> replacedWords = sonvex::words(span, words);
            words[static_cast<std::size_t>(span.front())].word =
                transferPunctuation(p.result.replacement, replacedWords);
            for (std::size_t i = 1; i < span.size(); ++i) words[static_cast<std::size_t>(span[i])].word.clear();
            replacedIndices.insert(span.begin(), span.end());
            replacements.push_back({p.candidate.originalPhrase, p.result.originalScore, p.result.replacement,
                                    p.result.boostedVocabScore, true, p.result.reason});
        }
        // The id counts as applied even when the span is empty and no text changed.
        if (p.candidateID) appliedIDs.insert(*p.candidateID);
    }
    if (evidence) markLegacyOutcomes(evidence->candidates, appliedIDs);

    RescoreOutput output;
    for (const auto& word : words) {
        // Cleared words are skipped, so a multi-word replacement leaves single spaces in the text.
        if (word.word.empty()) continue;
        if (!output.text.empty()) output.text += ' ';
        output.text += word.word;
    }
    output.replacements = replacements;
    output.wasModified = !replacements.empty();
    return output;
}

}  // namespace sonvex
