/*
 * Builds a table from token ids to text out of a vocabulary JSON object, and decodes id sequences
 * with it. The file's bytes are first parsed into a sorted map from key strings to pieces. idTable
 * then keeps only the keys that IdToPieceJson::parseWideTokenId accepts, stored under their
 * numeric id. Both tables are filled in the constructor and never change afterwards. decode joins
 * the pieces of known ids, spaces the word markers, and trims blanks only when the result is valid
 * UTF-8.
 */
#include "SonvexAudio/Transducer/Tokenizer.hpp"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

#include "Platform/System/FileContents.hpp"
#include "Platform/Unicode/UnicodeText.hpp"
#include "SonvexAudio/Core/ASR/ASRConstants.hpp"
#include "SonvexAudio/Transducer/IdToPieceJson.hpp"

namespace sonvex {

std::map<std::string, std::string> Tokenizer::parseVocab(std::string_view bytes) {
    nlohmann::json root;
    try {
        // Parser failures are rewrapped so that callers catch one error type; the kind is
        // invalidJson and the message is nlohmann's.
        root = nlohmann::json::parse(bytes.begin(), bytes.end());
    } catch (const nlohmann::json::exception& error) {
        throw TokenizerError(TokenizerError::Kind::invalidJson, error.what());
    }
    if (!root.is_object())
        throw TokenizerError(TokenizerError::Kind::unexpectedFormat, "vocab.json: the top level is not an object");
    std::map<std::string, std::string> vocab;
    for (const auto& [key, value] : root.items()) {
        if (!value.is_string())
            throw TokenizerError(TokenizerError::Kind::unexpectedFormat,
                                 "vocab.json: the value of \"" + key + "\" is not a string");
        vocab.insert_or_assign(key, value.get<std::string>());
    }
    return vocab;
}

Tokenizer::Vocabulary Tokenizer::idTable(const std::map<std::string, std::string>& vocab) {
    Vocabulary table;
    table.reserve(vocab.size());
    // The map's sorted key order decides which piece survives when two keys parse to the same id:
    // "07" sorts before "7", so the piece under "7" is kept.
    for (const auto& [key, piece] : vocab) {
        if (const auto id = IdToPieceJson::parseWideTokenId(key)) table.insert_or_assign(*id, piece);
    }
    return table;
}

Tokenizer::Tokenizer(const std::filesystem::path& vocabPath)
    : Tokenizer(parseVocab(platform::readFileContents(vocabPath))) {}

Tokenizer::Tokenizer(std::map<std::string, std::string> vocab)
    : vocab_(std::move(vocab)), idToToken_(idTable(vocab_)) {}

std::optional<std::string> Tokenizer::piece(std::int64_t id) const {
    const auto found = idToToken_.find(id);
    if (found == idToToken_.end()) return std::nullopt;
    return found->second;
}

bool Tokenizer::contradictsBlank(std::int64_t blankIdx) const {
    constexpr std::string_view blank = "<blank>";
    const auto own = piece(blankIdx);
    if (own && *own != blank) return true;
    // A linear scan over every id: a second id holding "<blank>" rules blankIdx out even when
    // blankIdx itself maps to "<blank>".
    for (const auto& [id, text] : idToToken_) {
        if (text == blank && id != blankIdx) return true;
    }
    return false;
}

std::string Tokenizer::decode(const std::vector<std::int64_t>& ids) const {
    std::string joined;
    for (const std::int64_t id : ids) {
        const auto found = idToToken_.find(id);
        if (found != idToToken_.end()) joined += found->second;
    }
    // Markers are spaced over the whole joined string, so a marker that ends up in the middle
    // becomes an inner space.
    const std::string spaced = ASRConstants::spacingWordMarkers(joined);
    // Pieces come from parsed JSON and so are UTF-8; should one not be, the
    // text is given untrimmed rather than failing a decode.
    if (!platform::unicode::isValidUtf8(spaced)) return spaced;
    return platform::unicode::trimmingBlanks(spaced);
}

}  // namespace sonvex
