/*
 * Converts one rescoring decision to and from JSON. The two replacement fields are optional on
 * both sides, while the word, score, flag and reason are always written and always read.
 */
#include "SonvexAudio/Core/Results/RescoringResult.hpp"

#include <nlohmann/json.hpp>

#include "Platform/Json/JsonDecoding.hpp"
#include "Platform/Json/JsonWriter.hpp"

namespace sonvex {

nlohmann::json RescoringResult::toJson() const {
    nlohmann::json json = {
        {"originalWord", originalWord},
        {"originalScore", platform::json::float32(originalScore)},
        {"shouldReplace", shouldReplace},
        {"reason", reason},
    };
    // A decision that keeps its word can have no replacement, and then neither key is written.
    if (replacementWord) json["replacementWord"] = *replacementWord;
    if (replacementScore) json["replacementScore"] = platform::json::float32(*replacementScore);
    return json;
}

RescoringResult RescoringResult::fromJson(const platform::json::Reader& reader) {
    RescoringResult result;
    result.originalWord = reader.get<std::string>("originalWord");
    result.originalScore = reader.get<float>("originalScore");
    // These two are read with getOptional; the other four use get.
    result.replacementWord = reader.getOptional<std::string>("replacementWord");
    result.replacementScore = reader.getOptional<float>("replacementScore");
    result.shouldReplace = reader.get<bool>("shouldReplace");
    result.reason = reader.get<std::string>("reason");
    return result;
}

}  // namespace sonvex
