// Vocabulary files are downloaded: the id-to-piece reader and the
// tokenizer's "vocab.json" reader must refuse any input with their own error
// and nothing else, and token ids must never wrap.

#include "SonvexAudio/Transducer/IdToPieceJson.hpp"
#include "SonvexAudio/Transducer/Tokenizer.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        (void)sonvex::IdToPieceJson::parse(text);
    } catch (const sonvex::IdToPieceJson::Error&) {
    } catch (...) {
        std::abort();
    }
    try {
        const auto vocab = sonvex::Tokenizer::parseVocab(text);
        const auto table = sonvex::Tokenizer::idTable(vocab);
        if (table.size() > vocab.size()) std::abort();
    } catch (const sonvex::TokenizerError&) {
    } catch (...) {
        std::abort();
    }

    // A key that is an id reads back as the same number once its sign and
    // leading zeros are normalised.
    if (const auto id = sonvex::IdToPieceJson::parseTokenId(text)) {
        std::string_view digits = text;
        const bool negative = !digits.empty() && digits.front() == '-';
        if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
        while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
        std::string expected = (negative && digits != "0" ? "-" : "") + std::string(digits);
        if (std::to_string(*id) != expected) std::abort();
        if (sonvex::IdToPieceJson::parseWideTokenId(text) != std::optional<std::int64_t>(*id)) std::abort();
    }
    if (const auto wide = sonvex::IdToPieceJson::parseWideTokenId(text)) {
        std::string_view digits = text;
        const bool negative = !digits.empty() && digits.front() == '-';
        if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
        while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
        std::string expected = (negative && digits != "0" ? "-" : "") + std::string(digits);
        if (std::to_string(*wide) != expected) std::abort();
    }
    return 0;
}
