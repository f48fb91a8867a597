#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Platform/Unicode/RegularExpression.hpp"

namespace sonvex {

/// The LFM3-Audio byte-level BPE tokenizer, read from a tokenizer.json:
/// added tokens are cut out of the text first, the rest is split by the
/// pre-tokenizer's pattern, each piece's UTF-8 bytes are mapped to printable
/// characters (GPT-2's byte mapping) and merged pairwise by merge rank.
///
/// Not thread-safe: encode() fills a cache of piece results. Its owner runs
/// one operation at a time.
class LFM3AudioTokenizer {
public:
    struct AddedToken {
        std::string content;
        std::int32_t id = 0;
        bool operator==(const AddedToken&) const = default;
    };

    /// The pattern used when the file names none.
    static const std::string& defaultPattern();
    /// Piece results kept at most.
    static constexpr std::size_t cacheLimit = 50000;

    /// Reads the file. Read errors and JSON parse errors pass on; a file that
    /// is no byte-level BPE description fails with
    /// LFM3AudioError::invalidModel("<file name> is not a BPE tokenizer.json");
    /// a pattern that does not compile throws RegularExpressionError.
    explicit LFM3AudioTokenizer(const std::filesystem::path& url);
    /// The same from the file's text, `fileName` naming it in errors.
    LFM3AudioTokenizer(std::string_view json, const std::string& fileName);

    /// Token ids of the text. Never fails: symbols outside the vocabulary
    /// become id 0, malformed UTF-8 is read as U+FFFD.
    std::vector<std::int32_t> encode(std::string_view text);
    /// Text of the ids: ids without a token are skipped, special ones too
    /// when `skipSpecial`; malformed UTF-8 becomes U+FFFD. Never fails.
    std::string decode(const std::vector<std::int32_t>& ids, bool skipSpecial) const;

    const std::vector<AddedToken>& added() const noexcept { return added_; }
    const std::set<std::int32_t>& specialIds() const noexcept { return specialIds_; }
    const std::string& pattern() const noexcept { return regex_->pattern(); }
    bool ignoreMerges() const noexcept { return ignoreMerges_; }
    std::size_t cacheCount() const noexcept { return cache_.size(); }
    /// The vocabulary id of a token, added tokens included.
    std::optional<std::int32_t> id(const std::string& token) const;

private:
    void encodeOrdinary(std::string_view stretch, std::vector<std::int32_t>& result);
    std::vector<std::int32_t> bpe(std::vector<std::string> symbols) const;
    std::string byteLevel(std::string_view piece) const;

    std::unordered_map<std::string, std::int32_t> vocab_;
    std::unordered_map<std::int32_t, std::string> idToToken_;
    std::unordered_map<std::string, std::int64_t> ranks_;
    std::vector<AddedToken> added_;
    std::set<std::int32_t> addedIds_;
    std::set<std::int32_t> specialIds_;
    std::optional<platform::unicode::RegularExpression> regex_;
    std::array<std::string, 256> byteToChar_;
    std::unordered_map<char32_t, std::uint8_t> charToByte_;
    bool ignoreMerges_ = false;
    std::unordered_map<std::string, std::vector<std::int32_t>> cache_;
};

}  // namespace sonvex
