/*
 * Loads a byte-level BPE tokenizer from tokenizer.json text and converts between text and token
 * ids. The constructor fills the vocabulary maps, merge ranks, added and special tokens, and the
 * split pattern, then builds the byte-to-character tables. encode() first cuts added tokens out of
 * the text. It sends the stretches between them through encodeOrdinary(), which splits them by
 * regex, maps bytes to characters and runs bpe(), memoising results per piece. decode() reverses
 * the byte mapping, and that memo cache is the only state that changes after construction.
 */
#include "SonvexAudio/AudioLanguageModel/LFM3AudioTokenizer.hpp"

#include "Platform/Json/JsonDecoding.hpp"
#include "Platform/System/FileContents.hpp"
#include "Platform/Unicode/UnicodeForms.hpp"
#include "Platform/Unicode/UnicodeText.hpp"
#include "SonvexAudio/AudioLanguageModel/LFM3AudioError.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>

namespace sonvex {

namespace {

// A JSON integer that fits a token id.
std::optional<std::int32_t> tokenId(const nlohmann::json& value) {
    // nlohmann reports unsigned values as integers too, so the unsigned case is tested first;
    // reading a value above the int64 range as int64 would wrap.
    if (value.is_number_unsigned()) {
        const auto wide = value.get<std::uint64_t>();
        if (wide > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return std::nullopt;
        return static_cast<std::int32_t>(wide);
    }
    if (value.is_number_integer()) {
        const auto wide = value.get<std::int64_t>();
        if (wide < std::numeric_limits<std::int32_t>::min() || wide > std::numeric_limits<std::int32_t>::max()) {
            return std::nullopt;
        }
        return static_cast<std::int32_t>(wide);
    }
    return std::nullopt;
}

bool isStringArray(const nlohmann::json& value) {
    return value.is_array() && std::all_of(value.begin(), value.end(), [](const auto& e) { return e.is_string(); });
}

}  // namespace

const std::string& LFM3AudioTokenizer::defaultPattern() {
    static const std::string pattern =
        R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";
    return pattern;
}

LFM3AudioTokenizer::LFM3AudioTokenizer(const std::filesystem::path& url)
    : LFM3AudioTokenizer(platform::readFileContents(url), url.filename().string()) {}

LFM3AudioTokenizer::LFM3AudioTokenizer(std::string_view json, const std::string& fileName) {
    const nlohmann::json document = platform::json::parse(json);
    const auto refuse = [&] { return LFM3AudioError::invalidModel(fileName + " is not a BPE tokenizer.json"); };
    if (!document.is_object()) throw refuse();
    const auto model = document.find("model");
    if (model == document.end() || !model->is_object()) throw refuse();
    const auto vocab = model->find("vocab");
    if (vocab == model->end() || !vocab->is_object()) throw refuse();

    vocab_.reserve(vocab->size() + 200);
    idToToken_.reserve(vocab->size() + 200);
    // A vocab value that is not an integer in int32 range rejects the whole file. If two tokens
    // share an id, idToToken_ keeps the one seen last in the object's iteration order.
    for (const auto& [token, value] : vocab->items()) {
        const auto id = tokenId(value);
        if (!id) throw refuse();
        vocab_[token] = *id;
        idToToken_[*id] = token;
    }

    ranks_.reserve(300000);
    // Merges come in two shapes: arrays of two strings, keyed here as "a b", or strings already
    // written as "a b". A missing or mixed-shape list leaves ranks_ empty, so bpe() never merges
    // and each byte symbol is looked up alone.
    if (const auto merges = model->find("merges"); merges != model->end() && merges->is_array()) {
        const bool pairs = std::all_of(merges->begin(), merges->end(), isStringArray);
        if (pairs) {
            std::int64_t rank = 0;
            for (const auto& element : *merges) {
                // Entries that are not exactly two strings are skipped but still take a rank, so
                // ranks follow file positions; a lower rank merges first.
                if (element.size() == 2) {
                    ranks_[element[0].get<std::string>() + " " + element[1].get<std::string>()] = rank;
                }
                ++rank;
            }
        } else if (isStringArray(*merges)) {
            std::int64_t rank = 0;
            for (const auto& element : *merges) ranks_[element.get<std::string>()] = rank++;
        }
    }

    if (const auto tokens = document.find("added_tokens"); tokens != document.end() && tokens->is_array()) {
        for (const auto& element : *tokens) {
            if (!element.is_object()) continue;
            const auto content = element.find("content");
            const auto idValue = element.find("id");
            // Entries without string content or an integer id are skipped silently; only an
            // integer outside the int32 range rejects the file.
            if (content == element.end() || !content->is_string() || idValue == element.end() ||
                !idValue->is_number_integer()) {
                continue;
            }
            const auto id = tokenId(*idValue);
            if (!id) throw refuse();
            const std::string text = content->get<std::string>();
            added_.push_back({text, *id});
            // An added token overwrites any vocab entry with the same text or id.
            vocab_[text] = *id;
            idToToken_[*id] = text;
            if (const auto special = element.find("special");
                special != element.end() && special->is_boolean() && special->get<bool>()) {
                specialIds_.insert(*id);
            }
        }
    }

    std::string pattern = defaultPattern();
    if (const auto pre = document.find("pre_tokenizer"); pre != document.end() && pre->is_object()) {
        if (const auto list = pre->find("pretokenizers"); list != pre->end() && list->is_array()) {
            // When several Split members carry a Regex string, the last one wins.
            for (const auto& member : *list) {
                if (!member.is_object() || member.value("type", nlohmann::json()) != "Split") continue;
                const auto found = member.find("pattern");
                if (found == member.end() || !found->is_object()) continue;
                const auto regex = found->find("Regex");
                if (regex != found->end() && regex->is_string()) pattern = regex->get<std::string>();
            }
        }
    }

    // GPT-2's byte mapping: printable Latin-1 bytes stand for themselves,
    // the other 68 take the code points from 256 up, in byte order.
    char32_t next = 256;
    // Bytes 0 to 32 are all unprintable, so byte 0 becomes U+0100 and the space byte 32 becomes
    // U+0120. charToByte_ holds the inverse, which decode() uses.
    for (int byte = 0; byte < 256; ++byte) {
        const bool printable = (byte >= 33 && byte <= 126) || (byte >= 161 && byte <= 172) || byte >= 174;
        const char32_t character = printable ? static_cast<char32_t>(byte) : next++;
        byteToChar_[static_cast<std::size_t>(byte)] = platform::unicode::utf8(std::u32string(1, character));
        charToByte_[character] = static_cast<std::uint8_t>(byte);
    }

    std::vector<std::size_t> lengths;
    lengths.reserve(added_.size());
    std::vector<std::size_t> order(added_.size());
    for (std::size_t i = 0; i < added_.size(); ++i) {
        order[i] = i;
        lengths.push_back(platform::unicode::graphemeClusters(added_[i].content).size());
    }
    // Sorts longest first by grapheme count and keeps file order among equal lengths. encode()
    // relies on this order to prefer the longer of two tokens that match at the same position.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return lengths[a] > lengths[b]; });
    std::vector<AddedToken> sorted;
    sorted.reserve(added_.size());
    for (const std::size_t i : order) sorted.push_back(added_[i]);
    added_ = std::move(sorted);
    for (const auto& token : added_) addedIds_.insert(token.id);

    // Compiled after everything else is read, so a pattern that does not compile makes
    // construction fail only here.
    regex_.emplace(pattern);
    if (const auto ignore = model->find("ignore_merges"); ignore != model->end() && ignore->is_boolean()) {
        ignoreMerges_ = ignore->get<bool>();
    }
}

std::optional<std::int32_t> LFM3AudioTokenizer::id(const std::string& token) const {
    const auto found = vocab_.find(token);
    if (found == vocab_.end()) return std::nullopt;
    return found->second;
}

std::vector<std::int32_t> LFM3AudioTokenizer::encode(std::string_view input) {
    std::vector<std::int32_t> result;
    if (input.empty()) return result;
    // Malformed UTF-8 is repaired first, so both the added-token search and the regex see valid
    // text.
    const std::string text = platform::unicode::repairingUtf8(input);
    std::string_view remainder = text;
    while (!remainder.empty()) {
        std::size_t bestStart = std::string_view::npos;
        const AddedToken* best = nullptr;
        // Each pass picks the earliest occurrence of any added token. Because the test is a strict
        // <, a tie goes to the first token in added_, which is the longest. Example:
        // "a<|im_end|>b" encodes "a", then the <|im_end|> id, then "b".
        for (const auto& token : added_) {
            // An empty token would match everywhere and never consume the
            // text; it only ever decodes.
            if (token.content.empty()) continue;
            const std::size_t at = remainder.find(token.content);
            if (at < bestStart) {
                bestStart = at;
                best = &token;
            }
        }
        if (best == nullptr) {
            encodeOrdinary(remainder, result);
            break;
        }
        if (bestStart > 0) encodeOrdinary(remainder.substr(0, bestStart), result);
        result.push_back(best->id);
        remainder.remove_prefix(bestStart + best->content.size());
    }
    return result;
}

void LFM3AudioTokenizer::encodeOrdinary(std::string_view stretch, std::vector<std::int32_t>& result) {
    for (const auto& match : regex_->matches(stretch)) {
        // Zero-length regex matches add no ids.
        if (match.length == 0) continue;
        const std::string piece(stretch.substr(match.offset, match.length));
        // The cache is keyed on the raw piece; its result depends only on fields fixed at
        // construction.
        if (const auto cached = cache_.find(piece); cached != cache_.end()) {
            result.insert(result.end(), cached->second.begin(), cached->second.end());
            continue;
        }
        std::vector<std::int32_t> ids;
        const std::string mapped = byteLevel(piece);
        // With ignore_merges set, a piece whose whole byte-mapped form is in the vocabulary
        // becomes that single id without BPE.
        const auto whole = ignoreMerges_ ? vocab_.find(mapped) : vocab_.end();
        if (whole != vocab_.end()) {
            ids.push_back(whole->second);
        } else {
            std::vector<std::string> symbols;
            symbols.reserve(piece.size());
            for (const char byte : piece) symbols.push_back(byteToChar_[static_cast<std::uint8_t>(byte)]);
            ids = bpe(std::move(symbols));
        }
        result.insert(result.end(), ids.begin(), ids.end());
        // Once full, the cache stops growing; later new pieces are still encoded, just not stored.
        if (cache_.size() < cacheLimit) cache_.emplace(piece, std::move(ids));
    }
}

std::string LFM3AudioTokenizer::byteLevel(std::string_view piece) const {
    std::string mapped;
    // Every mapped character is at most U+0143, below U+0800, so two UTF-8 bytes per input byte
    // suffice.
    mapped.reserve(piece.size() * 2);
    for (const char byte : piece) mapped += byteToChar_[static_cast<std::uint8_t>(byte)];
    return mapped;
}

std::vector<std::int32_t> LFM3AudioTokenizer::bpe(std::vector<std::string> symbols) const {
    std::string key;
    // Each round finds the lowest-ranked adjacent pair, the leftmost on equal rank, and merges
    // every non-overlapping occurrence from left to right. It ends when one symbol remains or no
    // pair has a rank. Example: with only "a b" ranked, [a,b,a,b] becomes [ab,ab] in one round and
    // then stops.
    while (symbols.size() >= 2) {
        std::int64_t bestRank = std::numeric_limits<std::int64_t>::max();
        std::size_t bestIndex = symbols.size();
        for (std::size_t i = 0; i + 1 < symbols.size(); ++i) {
            key.assign(symbols[i]).append(" ").append(symbols[i + 1]);
            const auto found = ranks_.find(key);
            if (found != ranks_.end() && found->second < bestRank) {
                bestRank = found->second;
                bestIndex = i;
            }
        }
        if (bestIndex == symbols.size()) break;
        // Copied rather than referenced, because the merge loop below moves elements out of
        // symbols.
        const std::string left = symbols[bestIndex];
        const std::string right = symbols[bestIndex + 1];
        std::vector<std::string> merged;
        merged.reserve(symbols.size());
        for (std::size_t i = 0; i < symbols.size();) {
            if (i + 1 < symbols.size() && symbols[i] == left && symbols[i + 1] == right) {
                merged.push_back(left + right);
                i += 2;
            } else {
                merged.push_back(std::move(symbols[i]));
                ++i;
            }
        }
        symbols = std::move(merged);
    }
    std::vector<std::int32_t> ids;
    ids.reserve(symbols.size());
    for (const auto& symbol : symbols) {
        const auto found = vocab_.find(symbol);
        // Any symbol missing from the vocabulary becomes id 0.
        ids.push_back(found == vocab_.end() ? 0 : found->second);
    }
    return ids;
}

std::string LFM3AudioTokenizer::decode(const std::vector<std::int32_t>& ids, bool skipSpecial) const {
    std::string bytes;
    for (const std::int32_t id : ids) {
        if (skipSpecial && specialIds_.contains(id)) continue;
        const auto token = idToToken_.find(id);
        if (token == idToToken_.end()) continue;
        // Added tokens are stored as plain text, not byte-mapped, so they are copied through
        // unchanged.
        if (addedIds_.contains(id)) {
            bytes += token->second;
            continue;
        }
        // Characters with no entry in the byte mapping are dropped.
        for (const char32_t character : platform::unicode::scalars(token->second)) {
            if (const auto byte = charToByte_.find(character); byte != charToByte_.end()) {
                bytes += static_cast<char>(byte->second);
            }
        }
    }
    // A token can end partway through a multi-byte character, so the bytes are only repaired once
    // all ids are joined; a character left incomplete at the end becomes U+FFFD.
    return platform::unicode::repairingUtf8(bytes);
}

}  // namespace sonvex
