#pragma once

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace platform::json {
class Reader;
}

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

        // JSON under the field names: the two replacement fields are left
        // out when absent and may be missing or null when read; the other
        // four are required. Defined in RescoringResultCoding.hpp, which
        // callers of these two include.
        inline nlohmann::json toJson() const;
        static inline RescoringResult fromJson(const platform::json::Reader& reader);

        bool operator==(const RescoringResult&) const = default;
    };
};

}  // namespace sonvex
