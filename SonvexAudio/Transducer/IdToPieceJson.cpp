#include "SonvexAudio/Transducer/IdToPieceJson.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cstdint>
#include <limits>

namespace sonvex::IdToPieceJson {

std::optional<std::int64_t> parseWideTokenId(std::string_view key) noexcept {
    bool negative = false;
    if (!key.empty() && (key.front() == '+' || key.front() == '-')) {
        negative = key.front() == '-';
        key.remove_prefix(1);
    }
    if (key.empty()) return std::nullopt;
    for (const char c : key) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::uint64_t magnitude = 0;
    const auto [end, error] = std::from_chars(key.data(), key.data() + key.size(), magnitude);
    if (error != std::errc{} || end != key.data() + key.size()) return std::nullopt;
    // Leading zeros are fine; anything beyond the range is not a token id.
    const auto limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (negative ? 1u : 0u);
    if (magnitude > limit) return std::nullopt;
    if (negative) return static_cast<std::int64_t>(0 - magnitude);
    return static_cast<std::int64_t>(magnitude);
}

std::optional<int> parseTokenId(std::string_view key) noexcept {
    const auto id = parseWideTokenId(key);
    if (!id || *id < std::numeric_limits<int>::min() || *id > std::numeric_limits<int>::max()) return std::nullopt;
    return static_cast<int>(*id);
}

TokenVocabulary parse(std::string_view bytes) {
    nlohmann::json root;
    try {
        root = nlohmann::json::parse(bytes.begin(), bytes.end());
    } catch (const nlohmann::json::exception& error) {
        throw Error(Error::Kind::invalidJson, error.what());
    }
    TokenVocabulary vocabulary;
    if (root.is_array()) {
        const std::size_t count = root.size();
        if (count > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
            throw Error(Error::Kind::unexpectedFormat, "too many entries");
        }
        vocabulary.reserve(count);
        for (std::size_t index = 0; index < count; ++index) {
            const auto& element = root[index];
            if (!element.is_string()) throw Error(Error::Kind::unexpectedFormat, "array element is not a string");
            vocabulary.emplace(static_cast<int>(index), element.get<std::string>());
        }
        return vocabulary;
    }
    if (root.is_object()) {
        for (const auto& [key, value] : root.items()) {
            if (!value.is_string()) throw Error(Error::Kind::unexpectedFormat, "object value is not a string");
        }
        for (const auto& [key, value] : root.items()) {
            if (const auto id = parseTokenId(key)) vocabulary.insert_or_assign(*id, value.get<std::string>());
        }
        return vocabulary;
    }
    throw Error(Error::Kind::invalidJson, "the top level is neither an array nor an object");
}

}  // namespace sonvex::IdToPieceJson
