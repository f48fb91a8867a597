/*
 * Loads a byte-pair-encoding tokenizer from tokenizer.json and encodes text into token ids. parse
 * validates the model object and reads the vocab, merges and added tokens as written. It then
 * builds copies keyed by NFD and a table from pair to rank. encodeWith normalises the text, marks
 * word boundaries, cuts it into grapheme clusters and repeatedly merges the adjacent pair of
 * lowest rank. encode and encodeScanningMerges differ only in how a pair's rank is found. idOf
 * maps the final pieces to ids, looking in the added tokens before the vocabulary.
 */
#include "SonvexAudio/Vocabulary/BpeTokenizer.hpp"

#include "Platform/Json/JsonDecoding.hpp"
#include "Platform/System/FileContents.hpp"
#include "Platform/Unicode/UnicodeForms.hpp"
#include "SonvexAudio/Core/ASR/ASRConstants.hpp"

#include <nlohmann/json.hpp>

#include <limits>
#include <optional>
#include <system_error>

namespace sonvex {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view marker = ASRConstants::sentencePieceWordBoundary;
// Ranks are indexes into the merge list, so every real rank compares below this sentinel.
constexpr int noRank = std::numeric_limits<int>::max();

// A token id: a whole number from 0 to INT_MAX. A negative one names no
// token (and -1 would read as the keyword spotter's wildcard).
std::optional<int> integerId(const nlohmann::json& value) {
    // nlohmann stores a non-negative integer literal as unsigned, so negative numbers, floats such
    // as 3.0, strings and other values give no id. 5 gives 5; 2147483648 gives nothing.
    if (value.is_number_unsigned()) {
        const auto id = value.get<std::uint64_t>();
        if (id > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) return std::nullopt;
        return static_cast<int>(id);
    }
    return std::nullopt;
}

// "left right": leading spaces dropped, the first space after a non-empty
// left part splits, everything after it (spaces included) is the right part.
std::optional<std::pair<std::string, std::string>> splitMerge(std::string_view text) {
    // "  a b c" becomes ("a", "b c"). An input that is all spaces, or that has no space after the
    // left part ("ab"), gives nothing. A space that is the last character ("a ") gives nothing
    // too.
    const auto start = text.find_first_not_of(' ');
    if (start == std::string_view::npos) return std::nullopt;
    text.remove_prefix(start);
    const auto space = text.find(' ');
    if (space == std::string_view::npos || space + 1 >= text.size()) return std::nullopt;
    return std::pair<std::string, std::string>(text.substr(0, space), text.substr(space + 1));
}

bool isAscii(std::string_view text) {
    for (const char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

// NFD without a call into ICU for ASCII, which every form leaves alone.
std::string canonical(std::string_view text) {
    // Skips the normaliser for pure ASCII, since every normal form leaves ASCII unchanged.
    return isAscii(text) ? std::string(text) : platform::unicode::nfd(text);
}

}  // namespace

BpeTokenizer::Error::Error(Kind kind, std::string payload, const std::string& description)
    : std::runtime_error(description), kind_(kind), payload_(std::move(payload)) {}

BpeTokenizer::Error BpeTokenizer::Error::fileNotFound(const fs::path& file) {
    return Error(Kind::fileNotFound, file.string(), "tokenizer.json not found at " + file.string());
}

BpeTokenizer::Error BpeTokenizer::Error::invalidJSON(std::string detail) {
    // The description is built before detail is moved into the error; in the other order it would
    // read an emptied string.
    const std::string description = "Invalid JSON: " + detail;
    return Error(Kind::invalidJSON, std::move(detail), description);
}

BpeTokenizer::Error BpeTokenizer::Error::missingField(std::string fieldPath) {
    const std::string description = "Missing required field: " + fieldPath;
    return Error(Kind::missingField, std::move(fieldPath), description);
}

BpeTokenizer::Error BpeTokenizer::Error::unsupportedTokenizerType(std::string type) {
    const std::string description = "Unsupported tokenizer type: " + type + ". Only 'BPE' is supported.";
    return Error(Kind::unsupportedTokenizerType, std::move(type), description);
}

std::size_t BpeTokenizer::PairHash::operator()(const PairView& pair) const noexcept {
    const std::size_t left = std::hash<std::string_view>{}(pair.first);
    // Shifts of the first hash mix into the second, so a swapped pair (b, a) generally hashes
    // differently from (a, b).
    return left ^ (std::hash<std::string_view>{}(pair.second) + 0x9e3779b97f4a7c15ULL + (left << 6) + (left >> 2));
}

BpeTokenizer BpeTokenizer::load(const fs::path& from) {
    const fs::path file = from / "tokenizer.json";
    std::error_code ignored;
    // The error_code overload makes a failing existence check read as "not found";
    // readFileContents may still throw its own error.
    if (!fs::exists(file, ignored)) throw Error::fileNotFound(file);
    return parse(platform::readFileContents(file));
}

BpeTokenizer BpeTokenizer::parse(std::string_view json) {
    const nlohmann::json root = platform::json::parse(json);
    if (!root.is_object()) throw Error::invalidJSON("Root is not a dictionary");
    const auto model = root.find("model");
    if (model == root.end() || !model->is_object()) throw Error::missingField("model");
    const auto type = model->find("type");
    if (type == model->end() || !type->is_string()) throw Error::missingField("model.type");
    // The match is exact and case-sensitive: "bpe" is refused.
    if (type->get<std::string>() != "BPE") throw Error::unsupportedTokenizerType(type->get<std::string>());
    const auto vocab = model->find("vocab");
    if (vocab == model->end() || !vocab->is_object()) throw Error::missingField("model.vocab");
    const auto merges = model->find("merges");
    BpeTokenizer tokenizer;
    for (const auto& [piece, value] : vocab->items()) {
        const auto id = integerId(value);
        if (!id) throw Error::missingField("model.vocab");
        tokenizer.vocab_[piece] = *id;
    }
    // Merges are looked up before the vocab loop but checked after it, so a bad vocab id is
    // reported before a missing merges field.
    if (merges == model->end() || !merges->is_array()) throw Error::missingField("model.merges");
    // Every entry is checked before any is kept, so one non-string entry fails the whole load.
    for (const auto& entry : *merges) {
        if (!entry.is_string()) throw Error::missingField("model.merges");
    }
    for (const auto& entry : *merges) {
        // Strings that splitMerge rejects are dropped without error, so the ranks count only the
        // accepted merges.
        if (auto pair = splitMerge(entry.get_ref<const std::string&>())) tokenizer.merges_.push_back(std::move(*pair));
    }
    // Added tokens are optional; malformed entries are skipped, and a repeated content keeps the
    // later id.
    if (const auto added = root.find("added_tokens"); added != root.end() && added->is_array()) {
        for (const auto& token : *added) {
            if (!token.is_object()) continue;
            const auto content = token.find("content");
            const auto id = token.find("id");
            if (content == token.end() || !content->is_string() || id == token.end()) continue;
            if (const auto value = integerId(*id)) tokenizer.addedTokens_[content->get<std::string>()] = *value;
        }
    }

    // Two pieces with the same NFD land on one key, and the one later in the map's byte order
    // wins.
    for (const auto& [piece, id] : tokenizer.vocab_) tokenizer.canonicalVocab_[canonical(piece)] = id;
    for (const auto& [piece, id] : tokenizer.addedTokens_) tokenizer.canonicalAdded_[canonical(piece)] = id;
    tokenizer.canonicalMerges_.reserve(tokenizer.merges_.size());
    for (const auto& [left, right] : tokenizer.merges_) {
        tokenizer.canonicalMerges_.emplace_back(canonical(left), canonical(right));
        // emplace keeps a repeated canonical pair's first rank, the same rank that the linear scan
        // in encodeScanningMerges finds first.
        tokenizer.mergeRanks_.emplace(tokenizer.canonicalMerges_.back(),
                                      static_cast<int>(tokenizer.canonicalMerges_.size() - 1));
    }
    return tokenizer;
}

int BpeTokenizer::idOf(const std::string& piece) const {
    for (const auto* table : {&canonicalAdded_, &canonicalVocab_}) {
        if (const auto found = table->find(piece); found != table->end()) return found->second;
    }
    const std::string unknown(ASRConstants::sentencePieceUnknownToken);
    for (const auto* table : {&canonicalAdded_, &canonicalVocab_}) {
        if (const auto found = table->find(unknown); found != table->end()) return found->second;
    }
    // 0 is returned when neither table holds the unknown token.
    return 0;
}

template <class RankOf>
std::vector<int> BpeTokenizer::encodeWith(std::string_view text, bool prependWordBoundary, RankOf&& rankOf) const {
    // Text that is not UTF-8 is encoded with its malformed bytes as U+FFFD:
    // encoding has no failure.
    const std::string repaired = platform::unicode::repairingUtf8(text);
    // Lower-casing comes before NFKC, so compatibility forms are composed from already lower-cased
    // text.
    std::string normalized = platform::unicode::nfkc(platform::unicode::lowercased(repaired));
    std::string marked;
    if (prependWordBoundary) marked = marker;
    // Only the byte 0x20 becomes a marker, and UTF-8 multi-byte characters never contain it, so no
    // character is split. With prependWordBoundary, "hi there" becomes "▁hi▁there".
    for (const char c : normalized) {
        if (c == ' ') {
            marked += marker;
        } else {
            marked += c;
        }
    }
    std::vector<std::string> pieces;
    // A base letter and its combining marks start out as one piece, not as separate ones.
    for (auto& character : platform::unicode::graphemeClusters(marked)) pieces.push_back(canonical(character));

    std::vector<std::string> next;
    while (pieces.size() >= 2) {
        int bestRank = noRank;
        std::size_t best = 0;
        for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
            const int rank = rankOf(pieces[i], pieces[i + 1]);
            // The comparison is strict, so among equal ranks the leftmost pair is taken.
            if (rank < bestRank) {
                bestRank = rank;
                best = i;
            }
        }
        if (bestRank == noRank) break;
        // These are copies because the pass below moves pieces out of the vector.
        const std::string left = pieces[best];
        const std::string right = pieces[best + 1];
        next.clear();
        for (std::size_t i = 0; i < pieces.size();) {
            // Occurrences are joined left to right without overlap: pieces a, a, a with merge (a,
            // a) become "aa", "a".
            if (i + 1 < pieces.size() && pieces[i] == left && pieces[i + 1] == right) {
                // Joining two decomposed pieces may need its marks reordered.
                next.push_back(isAscii(right) ? left + right : canonical(left + right));
                i += 2;
            } else {
                next.push_back(std::move(pieces[i]));
                i += 1;
            }
        }
        // Swapping reuses both vectors' storage in the next round.
        pieces.swap(next);
    }
    std::vector<int> ids;
    ids.reserve(pieces.size());
    for (const auto& piece : pieces) ids.push_back(idOf(piece));
    return ids;
}

std::vector<int> BpeTokenizer::encode(std::string_view text, bool /*addSpecialTokens*/,
                                      bool prependWordBoundary) const {
    // Each pair costs one hash lookup. The mergeRanks_ key is built from views of the pieces, so
    // the lookup itself copies no strings.
    return encodeWith(text, prependWordBoundary, [this](const std::string& left, const std::string& right) {
        const auto found = mergeRanks_.find(PairView(left, right));
        return found == mergeRanks_.end() ? noRank : found->second;
    });
}

std::vector<int> BpeTokenizer::encodeScanningMerges(std::string_view text, bool prependWordBoundary) const {
    return encodeWith(text, prependWordBoundary, [this](const std::string& left, const std::string& right) {
        // This is linear in the merge list for every adjacent pair; the first match is the lowest
        // rank, which gives the same result as encode.
        for (std::size_t rank = 0; rank < canonicalMerges_.size(); ++rank) {
            if (canonicalMerges_[rank].first == left && canonicalMerges_[rank].second == right)
                return static_cast<int>(rank);
        }
        return noRank;
    });
}

}  // namespace sonvex
