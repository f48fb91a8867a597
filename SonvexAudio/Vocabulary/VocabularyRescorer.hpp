#pragma once

#include <optional>
#include <string>

namespace sonvex {

// Rescores finished transcripts against a custom vocabulary and replaces words
// that match a term better than what the recogniser wrote.
class VocabularyRescorer {
public:
    // One replacement decision; recognisers carry a list of these in
    // ASRResult::ctcReplacements.
    struct RescoringResult {
        std::string originalWord{};
        float originalScore = 0;
        std::optional<std::string> replacementWord{};
        std::optional<float> replacementScore{};
        bool shouldReplace = false;
        // Human-readable explanation of the decision.
        std::string reason{};

        bool operator==(const RescoringResult&) const = default;
    };
};

} // namespace sonvex
