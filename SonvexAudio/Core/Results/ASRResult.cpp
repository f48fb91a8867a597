/*
 * Converts a transcript result to and from JSON and makes rescored copies of it. The two templates
 * share the list handling for token timings and rescoring decisions by calling each element's own
 * toJson and fromJson.
 */
#include "SonvexAudio/Core/Results/ASRResult.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "Platform/Json/JsonDecoding.hpp"
#include "Platform/Json/JsonWriter.hpp"

namespace sonvex {
namespace {

// A present but empty list becomes [] rather than being left out, so after a round trip it stays
// distinct from an absent one.
template <class T>
nlohmann::json encodeAll(const std::vector<T>& items) {
    auto array = nlohmann::json::array();
    for (const auto& item : items) array.push_back(item.toJson());
    return array;
}

// Returns nullopt when the key is absent. A present array gives a vector, possibly empty, built by
// T::fromJson in array order.
template <class T>
std::optional<std::vector<T>> decodeOptionalList(const platform::json::Reader& reader, std::string_view key) {
    const auto member = reader.optionalMember(key);
    if (!member) return std::nullopt;
    std::vector<T> items;
    for (const auto& element : member->elements()) items.push_back(T::fromJson(element));
    return items;
}

}  // namespace

// Starts from a full copy, so the token timings, confidence and metrics still describe the
// original decoding even after the text is replaced.
ASRResult ASRResult::withRescoring(std::string newText, std::optional<std::vector<std::string>> detected,
                                   std::optional<std::vector<std::string>> applied,
                                   std::optional<std::vector<RescoringResult>> replacements) const {
    ASRResult copy = *this;
    copy.text = std::move(newText);
    copy.ctcDetectedTerms = std::move(detected);
    copy.ctcAppliedTerms = std::move(applied);
    copy.ctcReplacements = std::move(replacements);
    return copy;
}

nlohmann::json ASRResult::toJson() const {
    nlohmann::json json = {
        {"text", text},
        {"confidence", platform::json::float32(confidence)},
        {"duration", duration},
        {"processingTime", processingTime},
    };
    // Each optional is written only when it holds a value; an engaged empty vector is still
    // written.
    if (tokenTimings) json["tokenTimings"] = encodeAll(*tokenTimings);
    if (performanceMetrics) json["performanceMetrics"] = performanceMetrics->toJson();
    // The string vectors are converted directly by nlohmann into JSON arrays of strings.
    if (ctcDetectedTerms) json["ctcDetectedTerms"] = *ctcDetectedTerms;
    if (ctcAppliedTerms) json["ctcAppliedTerms"] = *ctcAppliedTerms;
    if (ctcReplacements) json["ctcReplacements"] = encodeAll(*ctcReplacements);
    return json;
}

ASRResult ASRResult::fromJson(const platform::json::Reader& reader) {
    ASRResult result;
    result.text = reader.get<std::string>("text");
    result.confidence = reader.get<float>("confidence");
    result.duration = reader.get<double>("duration");
    result.processingTime = reader.get<double>("processingTime");
    result.tokenTimings = decodeOptionalList<TokenTiming>(reader, "tokenTimings");
    // The metrics are decoded only when the member exists; otherwise performanceMetrics stays
    // empty.
    if (const auto metrics = reader.optionalMember("performanceMetrics"))
        result.performanceMetrics = ASRPerformanceMetrics::fromJson(*metrics);
    result.ctcDetectedTerms = reader.getOptional<std::vector<std::string>>("ctcDetectedTerms");
    result.ctcAppliedTerms = reader.getOptional<std::vector<std::string>>("ctcAppliedTerms");
    result.ctcReplacements = decodeOptionalList<RescoringResult>(reader, "ctcReplacements");
    return result;
}

}  // namespace sonvex
