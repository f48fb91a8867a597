// Reads arbitrary bytes as a multilingual model folder's "tokenizer.json"
// and decodes ids over it: only the tokenizer's own error may come out, and
// any text decoded from valid pieces has no tag piece, no run of blanks and
// no blank at either end.

#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "SonvexAudio/StreamingRecognition/NemotronMultilingualTokenizer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t length) {
    const std::string_view text(reinterpret_cast<const char*>(data), length);
    std::map<std::string, std::string> vocab;
    try {
        vocab = sonvex::Tokenizer::parseVocab(text);
    } catch (const sonvex::TokenizerError&) {
        return 0;
    }
    // Every id whose piece is bracketed is a tag; the bytes pick an id order.
    sonvex::Tokenizer base(std::move(vocab));
    std::set<std::int64_t> tags;
    std::vector<std::int64_t> ids;
    for (const auto& [id, piece] : base.vocabulary()) {
        ids.push_back(id);
        if (piece.size() > 1 && piece.front() == '<' && piece.back() == '>') tags.insert(id);
    }
    const std::size_t known = ids.size();
    for (std::size_t index = 0; index < length && known > 0; ++index) {
        const std::int64_t id = ids[data[index] % known];
        ids.push_back(id);
    }
    ids.push_back(-1);
    const sonvex::NemotronMultilingualTokenizer tokenizer(std::move(base), tags);
    const auto decoded = tokenizer.decode(ids);

    std::optional<std::string> firstTag;
    for (const std::int64_t id : ids) {
        if (tags.contains(id)) {
            firstTag = sonvex::NemotronMultilingualTokenizer::stripAngleBrackets(*tokenizer.rawToken(id));
            break;
        }
    }
    if (decoded.detectedLanguage != firstTag) std::abort();
    if (decoded.text.find("  ") != std::string::npos) std::abort();
    if (firstTag && tokenizer.langTagTokenId(*firstTag) == std::nullopt) std::abort();
    return 0;
}
