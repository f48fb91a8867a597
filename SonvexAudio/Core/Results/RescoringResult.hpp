#pragma once

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace platform::json {
class Reader;
}

namespace sonvex {

// One replacement decision of the vocabulary rescorer. The vocabulary module
// names it VocabularyRescorer::RescoringResult; it lives here because every
// recogniser's ASRResult carries a list of them in ctcReplacements.
struct RescoringResult {
    std::string originalWord{};
    float originalScore = 0;
    std::optional<std::string> replacementWord{};
    std::optional<float> replacementScore{};
    bool shouldReplace = false;
    // Human-readable explanation of the decision.
    std::string reason{};

    // JSON under the field names: the two replacement fields are left out
    // when absent and may be missing or null when read; the other four are
    // required.
    nlohmann::json toJson() const;
    static RescoringResult fromJson(const platform::json::Reader& reader);

    bool operator==(const RescoringResult&) const = default;
};

}  // namespace sonvex
