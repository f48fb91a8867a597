#pragma once

#include "SonvexAudio/Vocabulary/ExactOccurrences.hpp"
#include "SonvexAudio/Vocabulary/VocabularyRescorerRecords.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sonvex {

// A candidate replacement of transcript words by a vocabulary term, as a
// rescoring pass proposes it.
struct CTCMatchCandidate {
    CandidateOrigin origin = CandidateOrigin::wordCentric;
    // The transcript words being replaced, as they stand, joined with spaces.
    std::string originalPhrase{};
    // The term's canonical text.
    std::string vocabTerm{};
    // The alias through which the term matched; none for the canonical text.
    std::optional<std::string> matchedAlias{};
    // The term's CTC tokens, used when the replacement is the term text itself.
    std::vector<int> vocabTokens{};
    float similarity = 0;
    int spanLength = 0;
    // Indices of the replaced words in the word timings, ascending.
    std::vector<int> spanIndices{};
    std::optional<IndexRange> tokenRange{};
    double spanStartTime = 0;
    double spanEndTime = 0;

    // The similarity is 1, or the phrase is at most one edit from the term
    // or its alias (normalised, apostrophes unified).
    bool isWithinOneEdit() const;
    // The similarity, or that of the normalised phrase and term or alias,
    // reaches 0.8.
    bool isHighSimilarity() const;
    // Every span word that holds a letter, mark or digit was heard with a
    // confidence of at least 0.99 (and there is at least one such word); an
    // index outside the list counts as not confident.
    bool spanWordsAreConfident(const std::vector<RescorerWordTiming>& words) const;
    // Whether replacing the span would leave every correct occurrence that
    // touches it whole: an occurrence inside the span must reappear in the
    // replacement at the matching place (its letters and digits).
    bool respectsExactOccurrences(const std::vector<WordRange>& ranges,
                                  const std::vector<RescorerWordTiming>& words) const;
};

// The verdict of one CTC-vs-CTC comparison.
struct CTCMatchResult {
    // The boosted term score is strictly above originalScore.
    bool shouldReplace = false;
    // Both sides were scored.
    bool comparisonWasPerformed = false;
    // Best CTC score of the transcript words; −infinity when not scored.
    float originalScore = 0;
    // Term score plus effective boost; the raw term score without comparison.
    float boostedVocabScore = 0;
    // The optional scores are absent when not finite or not scored.
    std::optional<float> rawVocabularyCTCScore{};
    std::optional<float> rawOriginalCTCScore{};
    std::optional<float> effectiveBoost{};
    // What goes in place of the span, before punctuation transfer.
    std::string replacement{};
    std::string reason{};
    // Frames of the best alignment of the term's tokens.
    std::optional<IndexRange> acousticFrameRange{};
    // Frames covered by the span's word times.
    std::optional<IndexRange> sourceFrameRange{};
};

// A comparison that passed, waiting for selection and application.
struct PendingReplacement {
    // Index in the evidence record; none when no evidence is collected.
    std::optional<int> candidateID{};
    CTCMatchCandidate candidate{};
    CTCMatchResult result{};
    float similarity = 0;

    // Application order: the higher similarity bucket of 0.05 first, then
    // the shorter span, then the higher similarity.
    bool appliesBefore(const PendingReplacement& other) const;
};

struct ScoringWindow {
    int startFrame = 0;
    int endFrame = 0;
    // A correct occurrence of the term or of a part of it sits right next to
    // the span.
    bool nearOccurrence = false;
};

// The frames in which the term is scored: the span's times widened by the
// margin, cut to the frames, kept out of the audio of correct neighbouring
// occurrences of the term (or of its first or last words); empty when a
// correct occurrence of the term lies inside the span. Times are clamped
// before they become frame numbers; a non-positive or non-finite frame
// duration gives an empty window.
ScoringWindow scoringWindow(const CTCMatchCandidate& candidate, const std::vector<RescorerWordTiming>& words,
                            const OccurrencesByForm& occurrences, int frameCount, double frameDuration,
                            double marginSeconds);

// The reason of a comparison as the evidence record shows it: a comparison
// reason (one that holds " > " or " <= ") becomes a fixed text saying whether
// finite scores were missing; any other reason is returned unchanged.
std::string comparisonReason(std::string_view reason, bool comparisonPerformed, bool passed);

}  // namespace sonvex
