#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <vector>

namespace platform::json {
class Reader;
}

namespace sonvex {

// One custom vocabulary term: the canonical text as transcripts should show
// it, other written forms that stand for it, its boost weight and its token
// ids for a recogniser's own tokenizer and for the auxiliary CTC model. A
// value: never changes once made.
class CustomVocabularyTerm {
public:
    // A present minSimilarity is clamped into 0...1 (NaN becomes 0); the
    // weight is kept as given. Throws platform::unicode::UnicodeError for a
    // text that is not UTF-8.
    explicit CustomVocabularyTerm(std::string text, std::optional<float> weight = std::nullopt,
                                  std::optional<std::vector<std::string>> aliases = std::nullopt,
                                  std::optional<std::vector<int>> tokenIds = std::nullopt,
                                  std::optional<std::vector<int>> ctcTokenIds = std::nullopt,
                                  std::optional<float> minSimilarity = std::nullopt);

    const std::string& text() const noexcept { return text_; }
    const std::optional<float>& weight() const noexcept { return weight_; }
    const std::optional<std::vector<std::string>>& aliases() const noexcept { return aliases_; }
    const std::optional<std::vector<int>>& tokenIds() const noexcept { return tokenIds_; }
    const std::optional<std::vector<int>>& ctcTokenIds() const noexcept { return ctcTokenIds_; }
    const std::optional<float>& minSimilarity() const noexcept { return minSimilarity_; }
    // The text lower-cased (full mapping, no locale); never stored in files.
    const std::string& textLowercased() const noexcept { return textLowercased_; }

    // The JSON form: "text" and each optional key whose value is present.
    // Decoding reads those keys (null as absent, others ignored) and throws
    // platform::json::DecodingError.
    static CustomVocabularyTerm decode(const platform::json::Reader& reader);
    nlohmann::json encode() const;

    bool operator==(const CustomVocabularyTerm&) const = default;

private:
    std::string text_;
    std::optional<float> weight_;
    std::optional<std::vector<std::string>> aliases_;
    std::optional<std::vector<int>> tokenIds_;
    std::optional<std::vector<int>> ctcTokenIds_;
    std::optional<float> minSimilarity_;
    std::string textLowercased_;
};

}  // namespace sonvex
