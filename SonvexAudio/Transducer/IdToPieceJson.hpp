#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>

namespace sonvex {

// A vocabulary: token id to piece.
using TokenVocabulary = std::unordered_map<int, std::string>;

// Reads the JSON vocabulary files shipped beside transducer models. The top
// level is either an array of strings (the piece of id k at index k) or an
// object of strings keyed by decimal token ids ("+7", "007" and "-1" are ids;
// "7.0", "", " 7" and ids outside the int range are skipped).
namespace IdToPieceJson {

class Error : public std::runtime_error {
public:
    enum class Kind {
        // Not JSON, or a scalar at the top level.
        invalidJson,
        // An array or object holding something other than strings.
        unexpectedFormat,
    };
    Error(Kind kind, const std::string& description) : std::runtime_error(description), kind_(kind) {}
    Kind kind() const noexcept { return kind_; }

private:
    Kind kind_;
};

// Throws Error; never anything else for any input.
TokenVocabulary parse(std::string_view bytes);

// The id an object key stands for, when it is one.
std::optional<int> parseTokenId(std::string_view key) noexcept;

// The same rule over the signed 64-bit range: an optional "+" or "-", then
// one or more decimal digits and nothing else.
std::optional<std::int64_t> parseWideTokenId(std::string_view key) noexcept;

}  // namespace IdToPieceJson
}  // namespace sonvex
