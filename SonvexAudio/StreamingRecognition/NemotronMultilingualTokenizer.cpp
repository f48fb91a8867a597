/*
 * Wraps the base tokenizer to handle language-tag ids. decode() removes tag ids before decoding,
 * keeps the first readable tag's code as the detected language, and collapses runs of spaces in
 * the text. langTagTokenId() works the other way, searching the tag set for the id whose piece is
 * a given code in brackets. The blank check is left to the base tokenizer's contradictsBlank().
 */
#include "SonvexAudio/StreamingRecognition/NemotronMultilingualTokenizer.hpp"

#include <utility>

#include "SonvexAudio/Core/Results/ASRError.hpp"

namespace sonvex {

void NemotronMultilingualTokenizer::requireBlank(std::int64_t blankIdx) const {
    if (base_.contradictsBlank(blankIdx))
        throw ASRError::processingFailed("Invalid multilingual metadata.json format: blank_idx");
}

NemotronMultilingualTokenizer::NemotronMultilingualTokenizer(const std::filesystem::path& vocabPath,
                                                             std::set<std::int64_t> langTagTokenIds)
    : NemotronMultilingualTokenizer(Tokenizer(vocabPath), std::move(langTagTokenIds)) {}

NemotronMultilingualTokenizer::NemotronMultilingualTokenizer(Tokenizer base, std::set<std::int64_t> langTagTokenIds)
    : base_(std::move(base)), langTagTokenIds_(std::move(langTagTokenIds)) {}

NemotronMultilingualDecoded NemotronMultilingualTokenizer::decode(const std::vector<std::int64_t>& ids) const {
    NemotronMultilingualDecoded decoded;
    std::vector<std::int64_t> filtered;
    filtered.reserve(ids.size());
    for (const std::int64_t id : ids) {
        if (!langTagTokenIds_.contains(id)) {
            filtered.push_back(id);
            continue;
        }
        // After the first language is found, later tags are dropped without a lookup. A tag whose
        // piece cannot be read leaves detection open for the next tag.
        if (decoded.detectedLanguage) continue;
        if (const auto piece = base_.rawToken(id)) decoded.detectedLanguage = stripAngleBrackets(*piece);
    }
    const std::string text = base_.decode(filtered);
    decoded.text.reserve(text.size());
    for (const char character : text) {
        // Only the space character collapses, so "a  b" becomes "a b". A single leading space is
        // kept.
        if (character == ' ' && !decoded.text.empty() && decoded.text.back() == ' ') continue;
        decoded.text.push_back(character);
    }
    return decoded;
}

std::optional<std::int64_t> NemotronMultilingualTokenizer::langTagTokenId(std::string_view language) const {
    const std::string tag = "<" + std::string(language) + ">";
    // The set is ordered, so the first match is the lowest id. The search is linear in the number
    // of tags and reads each piece from the base tokenizer.
    for (const std::int64_t id : langTagTokenIds_) {
        if (base_.rawToken(id) == tag) return id;
    }
    return std::nullopt;
}

std::string NemotronMultilingualTokenizer::stripAngleBrackets(std::string_view text) {
    // The size check keeps a lone "<" from counting as both brackets. "<>" comes back empty.
    if (text.size() > 1 && text.front() == '<' && text.back() == '>')
        return std::string(text.substr(1, text.size() - 2));
    return std::string(text);
}

}  // namespace sonvex
