#pragma once

#include "SonvexAudio/Core/Results/RescoringResult.hpp"

namespace sonvex {

// Rescores finished transcripts against a custom vocabulary and replaces words
// that match a term better than what the recogniser wrote.
class VocabularyRescorer {
public:
    // One replacement decision; recognisers carry a list of these in
    // ASRResult::ctcReplacements, which is why the record itself sits in the
    // core.
    using RescoringResult = sonvex::RescoringResult;
};

}  // namespace sonvex
