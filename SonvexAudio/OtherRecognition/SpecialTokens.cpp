#include "SonvexAudio/OtherRecognition/SpecialTokens.hpp"

#include <optional>
#include <utility>

namespace sonvex {
namespace {

// The token that starts at `start`, if one does. The name runs to the first
// "|" after the opening marks; the pattern's class cannot cross a "|", so no
// other end is possible.
std::optional<SpecialToken> tokenAt(std::string_view text, std::size_t start) {
    if (text.compare(start, 2, "<|") != 0) return std::nullopt;
    const std::size_t bar = text.find('|', start + 2);
    if (bar == std::string_view::npos || bar + 1 >= text.size() || text[bar + 1] != '>') return std::nullopt;
    return SpecialToken{start, bar + 2 - start, std::string(text.substr(start + 2, bar - start - 2))};
}

// Calls `found` for each token left to right. A failed start costs one scan
// to the next "|", and that "|" is at or before the next start's own, so the
// whole walk stays linear.
template <class Found>
void scan(std::string_view text, Found&& found) {
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t open = text.find("<|", at);
        if (open == std::string_view::npos) return;
        if (auto token = tokenAt(text, open)) {
            at = open + token->length;
            found(std::move(*token));
        } else {
            at = open + 1;
        }
    }
}

}  // namespace

std::vector<SpecialToken> findSpecialTokens(std::string_view text) {
    std::vector<SpecialToken> tokens;
    scan(text, [&](SpecialToken token) { tokens.push_back(std::move(token)); });
    return tokens;
}

std::string removingSpecialTokens(std::string_view text) {
    std::string kept;
    kept.reserve(text.size());
    std::size_t from = 0;
    scan(text, [&](const SpecialToken& token) {
        kept.append(text.substr(from, token.offset - from));
        from = token.offset + token.length;
    });
    kept.append(text.substr(from));
    return kept;
}

}  // namespace sonvex
