/*
 * Converts emitted decoder pieces into text by turning each word mark into a blank. It also keeps
 * token timings from overlapping as they are appended, and strips horizontal white space from both
 * ends of a string. That white space is either ASCII blank or tab, or one of a fixed list of
 * Unicode spaces; line breaks are kept.
 */
#include "SonvexAudio/StreamingRecognition/UnifiedText.hpp"

#include <algorithm>
#include <array>

namespace sonvex::UnifiedText {

namespace {

// The mark is several bytes in UTF-8, so tokenText matches it as a substring at each position
// rather than as a single char.
constexpr std::string_view wordMark = "\u2581";

// The UTF-8 horizontal spaces besides blank and tab.
constexpr std::array<std::string_view, 17> wideSpaces{"\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
                                                      "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009",
                                                      "\u200A", "\u202F", "\u205F", "\u3000", "\u180E"};

// Length of the horizontal space at the front (back) of `text`, 0 for none.
std::size_t spaceAtFront(std::string_view text) {
    if (text.empty()) return 0;
    // Blank and tab are one byte each, so this ASCII case returns 1 before the multibyte list is
    // tried.
    if (text.front() == ' ' || text.front() == '\t') return 1;
    // Each entry is a multibyte UTF-8 sequence; returning its byte count lets the caller strip
    // that whole sequence at once.
    for (const std::string_view space : wideSpaces)
        if (text.starts_with(space)) return space.size();
    return 0;
}

std::size_t spaceAtBack(std::string_view text) {
    if (text.empty()) return 0;
    if (text.back() == ' ' || text.back() == '\t') return 1;
    for (const std::string_view space : wideSpaces)
        if (text.ends_with(space)) return space.size();
    return 0;
}

}  // namespace

std::string tokenText(std::string_view piece) {
    std::string text;
    text.reserve(piece.size());
    // `at` advances by the mark's byte length or by one byte, so any other multibyte character is
    // copied byte by byte unchanged; "▁the" becomes " the".
    for (std::size_t at = 0; at < piece.size();) {
        if (piece.substr(at).starts_with(wordMark)) {
            text += ' ';
            at += wordMark.size();
        } else {
            text += piece[at++];
        }
    }
    return text;
}

void appendClipped(std::vector<TokenTiming>& timings, const TokenTiming& timing) {
    // Example with a last entry of 1.0 to 2.0: a new start of 1.5 cuts its end to 1.5, while a new
    // start of 0.5 gives max(0.5, 1.0) = 1.0, a zero length rather than a negative one. The new
    // timing itself is pushed unchanged.
    if (!timings.empty() && timing.startTime < timings.back().endTime)
        timings.back().endTime = std::max(timing.startTime, timings.back().startTime);
    timings.push_back(timing);
}

std::string trimHorizontalSpace(std::string_view text) {
    while (const std::size_t length = spaceAtFront(text)) text.remove_prefix(length);
    while (const std::size_t length = spaceAtBack(text)) text.remove_suffix(length);
    return std::string(text);
}

}  // namespace sonvex::UnifiedText
