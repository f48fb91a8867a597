/*
 * Turns each compared candidate into an entry in the recorder's evidence list.
 * recordCandidateEvidence copies the candidate's fields and keeps only finite scores and times. It
 * maps the comparison outcome to a legacy outcome and, when scores are missing, lets
 * comparisonReason rewrite the reason. The word span is located in the base text through
 * baseWordUTF8Ranges and accepted only if it reads back as the phrase. spanTokenRange joins the
 * token ranges of consecutive words when they abut.
 */
#include "SonvexAudio/Vocabulary/CandidateEvidenceRecorder.hpp"

#include "Platform/Unicode/UnicodeText.hpp"
#include "SonvexAudio/Vocabulary/CTCMatchCandidate.hpp"
#include "SonvexAudio/Vocabulary/VocabularyRescorer.hpp"

#include <cmath>

namespace sonvex {

namespace {

// Used for both float and double optionals; a NaN or infinity becomes absent.
template <class T>
std::optional<T> finite(std::optional<T> value) {
    return value && std::isfinite(*value) ? value : std::nullopt;
}

// The words f ..< e + 1 when the indices are exactly f, f + 1, ..., e;
// otherwise the empty range.
IndexRange contiguousWordRange(const std::vector<int>& spanIndices) {
    // Example: {4, 5, 6} gives [4, 7); {4, 6} and {} give the empty {0, 0}.
    if (spanIndices.empty()) return {0, 0};
    const int first = spanIndices.front();
    for (std::size_t i = 1; i < spanIndices.size(); ++i)
        if (spanIndices[i] != first + static_cast<int>(i)) return {0, 0};
    return {first, spanIndices.back() + 1};
}

std::optional<IndexRange> baseTextRange(const CandidateEvidenceRecorder& recorder, IndexRange words,
                                        const std::string& originalPhrase) {
    // Fails for an empty or negative range, a range past the placed words, or any unplaced word
    // inside it.
    if (words.isEmpty() || words.lowerBound < 0) return std::nullopt;
    const auto last = static_cast<std::size_t>(words.upperBound - 1);
    if (last >= recorder.baseWordUTF8Ranges.size()) return std::nullopt;
    for (auto index = static_cast<std::size_t>(words.lowerBound); index <= last; ++index)
        if (!recorder.baseWordUTF8Ranges[index]) return std::nullopt;
    // Runs from the first word's first byte to the last word's end, so it includes whatever lies
    // between the words.
    const IndexRange bytes{recorder.baseWordUTF8Ranges[static_cast<std::size_t>(words.lowerBound)]->lowerBound,
                           recorder.baseWordUTF8Ranges[last]->upperBound};
    const auto text = VocabularyRescorer::substring(recorder.baseText, bytes);
    // The words were placed in valid text, but the phrase comes from the
    // caller's tokens: only readable text is compared.
    if (!text || !platform::unicode::isValidUtf8(*text) || !platform::unicode::isValidUtf8(originalPhrase))
        return std::nullopt;
    // Normalised comparison, so case or spacing differences the normaliser removes don't reject
    // the range.
    if (VocabularyRescorer::normalize(*text) != VocabularyRescorer::normalize(originalPhrase)) return std::nullopt;
    return bytes;
}

}  // namespace

std::optional<IndexRange> spanTokenRange(const std::vector<int>& spanIndices,
                                         const std::vector<RescorerWordTiming>& wordTimings) {
    if (spanIndices.empty()) return std::nullopt;
    for (const int index : spanIndices)
        if (index < 0 || static_cast<std::size_t>(index) >= wordTimings.size()) return std::nullopt;
    const auto& first = wordTimings[static_cast<std::size_t>(spanIndices.front())].tokenRange;
    if (!first) return std::nullopt;
    IndexRange range = *first;
    for (std::size_t i = 1; i < spanIndices.size(); ++i) {
        // A gap in the indices, or token ranges that don't abut, yields none. Example: [0, 2) and
        // [2, 5) join to [0, 5), but [0, 2) and [3, 5) give none.
        if (spanIndices[i] != spanIndices[i - 1] + 1) return std::nullopt;
        const auto& next = wordTimings[static_cast<std::size_t>(spanIndices[i])].tokenRange;
        if (!next || next->lowerBound != range.upperBound) return std::nullopt;
        range.upperBound = next->upperBound;
    }
    return range;
}

std::optional<int> recordCandidateEvidence(const CTCMatchCandidate& candidate, const CTCMatchResult& result,
                                           CandidateEvidenceRecorder* recorder) {
    if (!recorder) return std::nullopt;
    // The id is the list's size before the push, so it equals the entry's index.
    const int id = static_cast<int>(recorder->candidates.size());
    const IndexRange wordRange = contiguousWordRange(candidate.spanIndices);

    CandidateEvidence evidence;
    evidence.candidateID = id;
    evidence.origin = candidate.origin;
    evidence.basePhrase = candidate.originalPhrase;
    evidence.canonicalTerm = candidate.vocabTerm;
    evidence.matchedAlias = candidate.matchedAlias;
    evidence.similarity = candidate.similarity;
    evidence.rawVocabularyCTCScore = finite(result.rawVocabularyCTCScore);
    evidence.rawOriginalCTCScore = finite(result.rawOriginalCTCScore);
    evidence.effectiveBoost = finite(result.effectiveBoost);
    evidence.wordRange = wordRange;
    evidence.tokenRange = candidate.tokenRange;
    evidence.baseTextUTF8Range = baseTextRange(*recorder, wordRange, candidate.originalPhrase);
    evidence.startTime = finite(std::optional<double>(candidate.spanStartTime));
    evidence.endTime = finite(std::optional<double>(candidate.spanEndTime));
    // Without a comparison the entry counts as not passed, whatever shouldReplace holds.
    if (result.comparisonWasPerformed) {
        evidence.comparisonPassed = result.shouldReplace;
        evidence.legacyOutcome =
            result.shouldReplace ? LegacyApplicationOutcome::applied : LegacyApplicationOutcome::rejectedByComparison;
    } else {
        evidence.comparisonPassed = false;
        evidence.legacyOutcome = LegacyApplicationOutcome::unavailableEvidence;
    }
    // Reasons are rewritten only when a finite score is missing; complete entries keep the
    // comparison text.
    const bool scoresMissing =
        !evidence.rawVocabularyCTCScore || !evidence.rawOriginalCTCScore || !evidence.effectiveBoost;
    evidence.reason = scoresMissing
                          ? comparisonReason(result.reason, result.comparisonWasPerformed, evidence.comparisonPassed)
                          : result.reason;
    recorder->candidates.push_back(std::move(evidence));
    return id;
}

}  // namespace sonvex
