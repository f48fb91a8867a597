/*
 * Groups decoded token pieces into timed words, and converts a word timing to and from JSON.
 * buildWordTimings keeps one pending word. A piece that opens a word flushes the pending word
 * through trimBlanksAndTabs, which walks UTF-8 from both ends with decodeFirst and
 * lastCodePointStart. For example, the pieces "▁hel" (0.0–0.2), "lo" (0.2–0.4) and "▁world"
 * (0.5–0.9) give "hello" from 0.0 to 0.4 and "world" from 0.5 to 0.9.
 */
#include "SonvexAudio/Core/Results/WordTiming.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

#include "SonvexAudio/Core/ASR/ASRConstants.hpp"

namespace sonvex {
namespace {

// Blanks and tabs: the space separators of Unicode and U+0009, but no line
// breaks.
bool isBlankOrTab(char32_t c) {
    return c == U'\t' || c == U' ' || c == 0x00A0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

struct Decoded {
    char32_t codePoint;
    std::size_t length;
};

// The code point at the start of `text`; malformed input counts as one byte
// that is never a blank.
Decoded decodeFirst(std::string_view text) {
    // Precondition: text is not empty, which both callers check before calling.
    const auto byte = static_cast<unsigned char>(text[0]);
    // The lead byte sets the length: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is 3 and 11110xxx is
    // 4. A continuation byte or any other pattern gives 0.
    std::size_t length = byte < 0x80           ? 1
                         : (byte >> 5) == 0x6  ? 2
                         : (byte >> 4) == 0xE  ? 3
                         : (byte >> 3) == 0x1E ? 4
                                               : 0;
    if (length == 0 || length > text.size()) return {0xFFFD, 1};
    // 0x7F >> length keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three,
    // 0x07 for four. For "é" (C3 A9), C3 & 0x1F is 3, and (3 << 6) | 0x29 gives U+00E9.
    char32_t c = length == 1 ? byte : byte & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[i]);
        if ((next & 0xC0) != 0x80) return {0xFFFD, 1};
        c = (c << 6) | (next & 0x3F);
    }
    return {c, length};
}

// The start of the last code point of `text`.
std::size_t lastCodePointStart(std::string_view text) {
    // Precondition: text is not empty. The loop steps back over at most three continuation bytes,
    // the most a four-byte sequence has.
    std::size_t start = text.size() - 1;
    for (int steps = 0; steps < 3 && start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80; ++steps)
        --start;
    return start;
}

std::string_view trimBlanksAndTabs(std::string_view text) {
    while (!text.empty()) {
        const auto first = decodeFirst(text);
        if (!isBlankOrTab(first.codePoint)) break;
        text.remove_prefix(first.length);
    }
    while (!text.empty()) {
        const auto start = lastCodePointStart(text);
        const auto last = decodeFirst(text.substr(start));
        // If the decoded sequence does not reach the end, the tail is malformed and trimming
        // stops. For "a" followed by a lone 0xA0 byte, the start lands on "a", which decodes to
        // one byte, so 1 + 1 is not 2 and the text is kept.
        if (start + last.length != text.size() || !isBlankOrTab(last.codePoint)) break;
        text.remove_suffix(text.size() - start);
    }
    return text;
}

// The length of the leading word marker or blank, or none.
std::optional<std::size_t> wordStartPrefix(std::string_view piece) {
    // The marker is tested before the single blank.
    if (piece.starts_with(ASRConstants::sentencePieceWordBoundary))
        return ASRConstants::sentencePieceWordBoundary.size();
    if (piece.starts_with(' ')) return 1;
    return std::nullopt;
}

}  // namespace

// pendingStart comes from the piece that opened the word, and pendingEnd is moved forward by every
// piece that continues it.
std::vector<WordTiming> buildWordTimings(std::span<const TokenTiming> tokenTimings) {
    std::vector<WordTiming> words;
    std::string pendingText;
    double pendingStart = 0;
    double pendingEnd = 0;

    const auto emitPending = [&] {
        // A word made of only a marker leaves pendingText empty, so nothing is emitted for it.
        if (pendingText.empty()) return;
        // Only one prefix is stripped, so a piece like "▁ x" still has a blank that trimming
        // removes.
        const auto trimmed = trimBlanksAndTabs(pendingText);
        if (!trimmed.empty()) words.push_back({std::string(trimmed), pendingStart, pendingEnd});
        pendingText.clear();
    };

    for (const auto& timing : tokenTimings) {
        const std::string_view piece = timing.token;
        // Skipped pieces neither end nor extend the pending word. A word split by "<blank>"
        // therefore joins back together, and its end comes from its last real piece.
        if (piece.empty() || piece == "<blank>" || piece == "<pad>") continue;
        const auto prefix = wordStartPrefix(piece);
        // A piece without a prefix starts its own word when nothing is pending, for example at the
        // first token or after a lone "▁". In that case the lone marker's start time is dropped.
        if (!prefix && !pendingText.empty()) {
            pendingText += piece;
            pendingEnd = timing.endTime;
            continue;
        }
        emitPending();
        // "▁the" becomes "the" and " a" becomes "a"; a piece without a prefix is kept whole.
        pendingText = piece.substr(prefix.value_or(0));
        pendingStart = timing.startTime;
        pendingEnd = timing.endTime;
    }
    // The last pending word has no following piece to flush it, so it is emitted here.
    emitPending();
    return words;
}

}  // namespace sonvex

#include <nlohmann/json.hpp>

#include "Platform/Json/JsonDecoding.hpp"

namespace sonvex {

// The JSON holds only the word and its two times; a word has no confidence or token id.
nlohmann::json WordTiming::toJson() const { return {{"word", word}, {"startTime", startTime}, {"endTime", endTime}}; }

WordTiming WordTiming::fromJson(const platform::json::Reader& reader) {
    WordTiming timing;
    timing.word = reader.get<std::string>("word");
    timing.startTime = reader.get<double>("startTime");
    timing.endTime = reader.get<double>("endTime");
    return timing;
}

}  // namespace sonvex
