#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "SonvexAudio/Transducer/Tokenizer.hpp"

namespace sonvex {

// Decoded text of the multilingual model, language tags removed.
struct NemotronMultilingualDecoded {
    std::string text;
    // The code of the first language tag among the ids ("de" for "<de>").
    std::optional<std::string> detectedLanguage;

    bool operator==(const NemotronMultilingualDecoded&) const = default;
};

// The multilingual model's tokenizer: the vocabulary plus the ids whose
// pieces are language tags ("<" code ">"). Immutable after creation, so one
// instance serves every recogniser of a model set at once.
class NemotronMultilingualTokenizer {
public:
    // Reads the vocabulary file as Tokenizer does and throws what it throws.
    NemotronMultilingualTokenizer(const std::filesystem::path& vocabPath, std::set<std::int64_t> langTagTokenIds);
    NemotronMultilingualTokenizer(Tokenizer base, std::set<std::int64_t> langTagTokenIds);

    const Tokenizer& base() const noexcept { return base_; }
    const std::set<std::int64_t>& langTagTokenIds() const noexcept { return langTagTokenIds_; }

    // The text of the ids without their language tags, runs of blanks made
    // single, and the language of the first tag that has a piece.
    NemotronMultilingualDecoded decode(const std::vector<std::int64_t>& ids) const;
    // The piece as stored, word mark and brackets included.
    std::optional<std::string> rawToken(std::int64_t id) const { return base_.rawToken(id); }
    // The tag id whose piece is exactly "<" + code + ">" (no case folding);
    // the lowest such id when several share the piece.
    std::optional<std::int64_t> langTagTokenId(std::string_view language) const;

    // Refuses a blank index the vocabulary contradicts: one whose piece is
    // not "<blank>", or another id holding "<blank>" (its decodes would come
    // out as "<blank>" tokens). ASRError::processingFailed ("Invalid
    // multilingual metadata.json format: blank_idx").
    void requireBlank(std::int64_t blankIdx) const;

    // The text without its enclosing angle brackets ("<>" becomes empty);
    // anything not enclosed in them comes back unchanged.
    static std::string stripAngleBrackets(std::string_view text);

private:
    Tokenizer base_;
    std::set<std::int64_t> langTagTokenIds_;
};

}  // namespace sonvex
