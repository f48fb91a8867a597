#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace sonvex {

// A "vocab.json" that cannot become a tokenizer: bytes that are not JSON, or
// JSON whose top level is not an object of strings. what() says which.
class TokenizerError : public std::runtime_error {
public:
    enum class Kind { invalidJson, unexpectedFormat };
    TokenizerError(Kind kind, const std::string& description) : std::runtime_error(description), kind_(kind) {}
    Kind kind() const noexcept { return kind_; }

private:
    Kind kind_;
};

// Turns the token ids a recogniser emits back into text, from a vocabulary
// file that maps decimal ids to pieces ("▁" marks a piece that starts a
// word). Immutable after creation: any number of threads may decode at once.
class Tokenizer {
public:
    using Vocabulary = std::unordered_map<std::int64_t, std::string>;

    // Reads and parses the file. A missing or unreadable file throws
    // std::system_error; bad contents throw TokenizerError.
    explicit Tokenizer(const std::filesystem::path& vocabPath);
    // From a vocabulary already read (parseVocab()).
    explicit Tokenizer(std::map<std::string, std::string> vocab);

    // The file's object as read (key: the id as written).
    const std::map<std::string, std::string>& vocab() const noexcept { return vocab_; }
    // Pieces by numeric id; keys that are not decimal ids are left out.
    const Vocabulary& vocabulary() const noexcept { return idToToken_; }

    std::optional<std::string> piece(std::int64_t id) const;
    // The piece as stored, word mark included.
    std::optional<std::string> rawToken(std::int64_t id) const { return piece(id); }
    // The pieces of the known ids in order, word marks as spaces, blanks and
    // tabs trimmed from both ends (line breaks stay). Unknown ids add nothing.
    std::string decode(const std::vector<std::int64_t>& ids) const;

    // Whether the vocabulary rules `blankIdx` out as its blank: the id holds
    // a piece other than "<blank>", or another id holds "<blank>" (decodes
    // would then come out as "<blank>" tokens or lose a real one).
    bool contradictsBlank(std::int64_t blankIdx) const;

    // The reader behind the constructor, for any bytes: the object of
    // strings, or TokenizerError.
    static std::map<std::string, std::string> parseVocab(std::string_view bytes);
    // Pieces by id from such an object. When two keys name the same id (7 and
    // 07), the key that sorts last wins.
    static Vocabulary idTable(const std::map<std::string, std::string>& vocab);

private:
    std::map<std::string, std::string> vocab_;
    Vocabulary idToToken_;
};

}  // namespace sonvex
