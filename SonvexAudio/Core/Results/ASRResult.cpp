#include "SonvexAudio/Core/Results/ASRResult.hpp"

#include <utility>

namespace sonvex {

ASRResult ASRResult::withRescoring(std::string newText, std::optional<std::vector<std::string>> detected,
                                   std::optional<std::vector<std::string>> applied,
                                   std::optional<std::vector<VocabularyRescorer::RescoringResult>> replacements) const {
    ASRResult copy = *this;
    copy.text = std::move(newText);
    copy.ctcDetectedTerms = std::move(detected);
    copy.ctcAppliedTerms = std::move(applied);
    copy.ctcReplacements = std::move(replacements);
    return copy;
}

} // namespace sonvex
