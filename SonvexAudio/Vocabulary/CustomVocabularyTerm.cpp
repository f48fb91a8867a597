/*
 * Builds, decodes and encodes custom vocabulary terms. All values enter through the constructor,
 * so decode and the vocabulary parsers all get the same minSimilarity clamping and the same stored
 * lower-cased copy of the text. encode writes every optional that is present and leaves out the
 * derived lower-cased text.
 */
#include "SonvexAudio/Vocabulary/CustomVocabularyTerm.hpp"

#include "Platform/Json/JsonDecoding.hpp"
#include "Platform/Json/JsonWriter.hpp"
#include "Platform/Unicode/UnicodeForms.hpp"

#include <nlohmann/json.hpp>

#include <cmath>

namespace sonvex {

namespace {

// Absent stays absent; e.g. -0.2 and NaN become 0, 1.7 becomes 1, and 0.4 is kept. NaN needs its
// own test, because both range comparisons are false for it.
std::optional<float> clampedSimilarity(std::optional<float> value) {
    if (!value) return std::nullopt;
    if (std::isnan(*value) || *value < 0.0f) return 0.0f;
    if (*value > 1.0f) return 1.0f;
    return value;
}

}  // namespace

// textLowercased_ is declared after text_, so it is computed from the stored text and not from the
// moved-from parameter.
CustomVocabularyTerm::CustomVocabularyTerm(std::string text, std::optional<float> weight,
                                           std::optional<std::vector<std::string>> aliases,
                                           std::optional<std::vector<int>> tokenIds,
                                           std::optional<std::vector<int>> ctcTokenIds,
                                           std::optional<float> minSimilarity)
    : text_(std::move(text)),
      weight_(weight),
      aliases_(std::move(aliases)),
      tokenIds_(std::move(tokenIds)),
      ctcTokenIds_(std::move(ctcTokenIds)),
      minSimilarity_(clampedSimilarity(minSimilarity)),
      textLowercased_(platform::unicode::lowercased(text_)) {}

CustomVocabularyTerm CustomVocabularyTerm::decode(const platform::json::Reader& reader) {
    // Only "text" is required. A missing text, or any value of the wrong type, throws from the
    // reader.
    return CustomVocabularyTerm(
        reader.get<std::string>("text"), reader.getOptional<float>("weight"),
        reader.getOptional<std::vector<std::string>>("aliases"), reader.getOptional<std::vector<int>>("tokenIds"),
        reader.getOptional<std::vector<int>>("ctcTokenIds"), reader.getOptional<float>("minSimilarity"));
}

nlohmann::json CustomVocabularyTerm::encode() const {
    nlohmann::json object = nlohmann::json::object();
    object["text"] = text_;
    // Optionals that are absent write no key, so decoding the result reads them as absent again.
    if (weight_) object["weight"] = platform::json::float32(*weight_);
    if (aliases_) object["aliases"] = *aliases_;
    if (tokenIds_) object["tokenIds"] = *tokenIds_;
    if (ctcTokenIds_) object["ctcTokenIds"] = *ctcTokenIds_;
    if (minSimilarity_) object["minSimilarity"] = platform::json::float32(*minSimilarity_);
    return object;
}

}  // namespace sonvex
