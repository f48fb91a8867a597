#pragma once

#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace sonvex {

// A byte-pair-encoding tokenizer read from a model's "tokenizer.json" (type
// "BPE"): the piece vocabulary, the ranked merge list and the added tokens.
// Encoding lower-cases the text (no locale), applies NFKC, turns spaces into
// the word-boundary marker "▁", cuts it into characters and merges the
// adjacent pair of lowest rank, every occurrence at once, until no pair has
// a rank. Pieces that are canonically equivalent are the same piece. A
// loaded tokenizer never changes; any number of threads may encode with it.
class BpeTokenizer {
public:
    class Error : public std::runtime_error {
    public:
        enum class Kind { fileNotFound, invalidJSON, missingField, unsupportedTokenizerType };

        static Error fileNotFound(const std::filesystem::path& file);
        static Error invalidJSON(std::string detail);
        static Error missingField(std::string fieldPath);
        static Error unsupportedTokenizerType(std::string type);

        Kind kind() const noexcept { return kind_; }
        // The missing file's path, the detail, the field path or the type.
        const std::string& payload() const noexcept { return payload_; }

    private:
        Error(Kind kind, std::string payload, const std::string& description);
        Kind kind_;
        std::string payload_;
    };

    // Reads `from`/"tokenizer.json". Throws Error, the file system's error
    // (std::system_error) or the JSON parser's (platform::json::DecodingError).
    static BpeTokenizer load(const std::filesystem::path& from);
    // The same for the file's text.
    static BpeTokenizer parse(std::string_view json);

    // The token ids of `text`. `addSpecialTokens` has no effect (no special
    // token is ever added); with `prependWordBoundary` a "▁" goes first.
    // Pieces without an id take the id of "<unk>" (added tokens first), or 0.
    std::vector<int> encode(std::string_view text, bool addSpecialTokens = false,
                            bool prependWordBoundary = true) const;
    // The same result found by scanning the merge list for every adjacent
    // pair instead of looking the pair's rank up: the plain form of the
    // algorithm, kept to check and measure the lookup against.
    std::vector<int> encodeScanningMerges(std::string_view text, bool prependWordBoundary = true) const;

    // As read from the file.
    const std::map<std::string, int>& vocab() const noexcept { return vocab_; }
    const std::vector<std::pair<std::string, std::string>>& merges() const noexcept { return merges_; }
    const std::map<std::string, int>& addedTokens() const noexcept { return addedTokens_; }

private:
    struct PairHash {
        std::size_t operator()(const std::pair<std::string, std::string>& pair) const noexcept;
    };

    BpeTokenizer() = default;
    template <class RankOf>
    std::vector<int> encodeWith(std::string_view text, bool prependWordBoundary, RankOf&& rankOf) const;
    int idOf(const std::string& piece) const;

    std::map<std::string, int> vocab_;
    std::vector<std::pair<std::string, std::string>> merges_;
    std::map<std::string, int> addedTokens_;
    // The same, keyed by canonical decomposition (NFD) so that equivalent
    // spellings meet; the rank table keeps each pair's first rank.
    std::unordered_map<std::string, int> canonicalVocab_;
    std::unordered_map<std::string, int> canonicalAdded_;
    std::vector<std::pair<std::string, std::string>> canonicalMerges_;
    std::unordered_map<std::pair<std::string, std::string>, int, PairHash> mergeRanks_;
};

}  // namespace sonvex
