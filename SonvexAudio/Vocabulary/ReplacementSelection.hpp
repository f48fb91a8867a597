#pragma once

#include "SonvexAudio/Vocabulary/CTCMatchCandidate.hpp"
#include "SonvexAudio/Vocabulary/VocabularyRescorerRecords.hpp"

#include <set>
#include <vector>

namespace sonvex {

// The replacements to apply, in application order (PendingReplacement::
// appliesBefore, stable): no word is replaced twice, nor a word in
// `alreadyReplaced`, and a term is not placed twice on the same audio. In a
// conflict the replacement that sorts first wins, except that one whose
// term alignment lies inside its own words' frames (well anchored) displaces
// earlier ones of the same term on overlapping audio whose alignment
// reaches outside theirs (loosely anchored) when it covers other words;
// their words are free again.
std::vector<PendingReplacement> selectReplacements(const std::vector<PendingReplacement>& pending,
                                                   const std::set<int>& alreadyReplaced);

// Every candidate whose comparison passed becomes applied when its id is in
// the set, else supersededByOverlap; the others keep their outcome.
void markLegacyOutcomes(std::vector<CandidateEvidence>& candidates, const std::set<int>& appliedCandidateIDs);

}  // namespace sonvex
