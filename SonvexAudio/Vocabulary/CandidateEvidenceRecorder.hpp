#pragma once

#include "SonvexAudio/Vocabulary/VocabularyRescorerRecords.hpp"

#include <optional>
#include <string>
#include <vector>

namespace sonvex {

struct CTCMatchCandidate;
struct CTCMatchResult;

// What one rescoring call records of the candidates it compares, for callers
// that ask for the evidence (VocabularyRescorer::ctcTokenEvaluateCandidates).
// Owned by the call; the passes append to it.
struct CandidateEvidenceRecorder {
    // The transcript, unchanged.
    std::string baseText{};
    // The rescorer's words, in order.
    std::vector<std::string> baseWords{};
    // Each base word's bytes in the base text; none for every word when the
    // words cannot be placed.
    std::vector<std::optional<IndexRange>> baseWordUTF8Ranges{};
    // One entry per compared candidate, in the order of comparison; an
    // entry's candidateID is its index here.
    std::vector<CandidateEvidence> candidates{};
};

// The tokens of a run of words: from the first word's first token to the
// last word's end, when the indices follow one another, each word has a
// token range and each range starts where the previous one ended; none
// otherwise (also for no indices or an index outside the words).
std::optional<IndexRange> spanTokenRange(const std::vector<int>& spanIndices,
                                         const std::vector<RescorerWordTiming>& wordTimings);

// Appends the candidate and the outcome of its comparison to the recorder
// and returns the entry's id; none, and nothing recorded, without a
// recorder. Scores and times that are not finite are recorded as absent;
// the byte range in the base text is given only when the span's words are
// contiguous, placed, and read back as the candidate's phrase.
std::optional<int> recordCandidateEvidence(const CTCMatchCandidate& candidate, const CTCMatchResult& result,
                                           CandidateEvidenceRecorder* recorder);

}  // namespace sonvex
