/*
 * Turns token ids into vocabulary pieces, groups the pieces into words and compares words, for the
 * code that joins two overlapping decoding windows. A word starts at a piece that
 * ASRConstants::startsWord accepts and that is not only punctuation, or at such a piece that is a
 * joiner followed by an unmarked piece that is not only punctuation. It runs on through the
 * unmarked pieces that continuationLength accepts. words() builds on startsWord and wordEnd, and
 * normalizedWordText gives every word the same folded text, so that equal text means the same
 * word. When isTdtJa is set, the pieces carry no word marks, so the trailing word is found by
 * frames instead.
 */
#include "SonvexAudio/BatchTranscription/TrailingWords.hpp"

#include <algorithm>
#include <limits>

#include "Platform/Unicode/UnicodeForms.hpp"
#include "Platform/Unicode/UnicodeText.hpp"
#include "SonvexAudio/BatchTranscription/FrameArithmetic.hpp"
#include "SonvexAudio/Core/ASR/ASRConstants.hpp"
#include "SonvexAudio/Core/System/StringUtils.hpp"

namespace sonvex::TrailingWords {
namespace {

constexpr std::string_view wordMarker = ASRConstants::sentencePieceWordBoundary;
constexpr std::string_view rightSingleQuote = "\xE2\x80\x99";

// The text without blanks at its ends; bytes that are not UTF-8 become
// U+FFFD, which is neither a blank nor punctuation.
std::string trimmedText(std::string_view text) {
    return platform::unicode::trimmingBlanks(platform::unicode::repairingUtf8(text));
}

// The search resumes just past the inserted text, so the inserted text is never scanned again;
// with an empty `with` it resumes at the place the match was removed from.
std::string replacingAll(std::string text, std::string_view what, std::string_view with) {
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
    return text;
}

// How many pieces from `index` continue a word begun before it: an unmarked
// piece that is not only punctuation (1), an unmarked joiner followed by an
// unmarked piece that is not (2), otherwise 0.
std::size_t continuationLength(std::span<const std::string> pieces, std::size_t index) {
    // For example, an unmarked "s" gives 1, an unmarked "-" before an unmarked "ish" gives 2, and
    // an unmarked "." gives 0, which ends the word in wordEnd.
    const std::string& piece = pieces[index];
    if (ASRConstants::startsWord(piece)) return 0;
    if (!isPunctuationOnly(piece)) return 1;
    const bool joined = isJoiner(piece) && index + 1 < pieces.size() && !ASRConstants::startsWord(pieces[index + 1]) &&
                        !isPunctuationOnly(pieces[index + 1]);
    return joined ? 2 : 0;
}

using FrameArithmetic::distance;

}  // namespace

// Ids outside the int range, and ids missing from the vocabulary, give an empty string, so that
// result[i] still lines up with tokenIds[i] and with its timestamp.
std::vector<std::string> pieces(std::span<const std::int64_t> tokenIds, const TokenVocabulary& vocabulary) {
    std::vector<std::string> result;
    result.reserve(tokenIds.size());
    for (const std::int64_t id : tokenIds) {
        const bool inRange = id >= std::numeric_limits<int>::min() && id <= std::numeric_limits<int>::max();
        const auto found = inRange ? vocabulary.find(static_cast<int>(id)) : vocabulary.end();
        result.push_back(found != vocabulary.end() ? found->second : std::string());
    }
    return result;
}

// Only one leading marker is removed before trimming. A piece that is empty once trimmed, such as
// a bare marker, counts as not punctuation.
bool isPunctuationOnly(std::string_view piece) {
    if (piece.starts_with(wordMarker)) piece.remove_prefix(wordMarker.size());
    const std::u32string scalars = platform::unicode::scalars(trimmedText(piece));
    return !scalars.empty() && std::all_of(scalars.begin(), scalars.end(), platform::unicode::isPunctuation);
}

// Unlike isPunctuationOnly, this removes every marker, wherever it lies in the piece.
bool isJoiner(std::string_view piece) {
    const std::string text = trimmedText(replacingAll(std::string(piece), wordMarker, ""));
    return text == "'" || text == rightSingleQuote || text == "-";
}

// A word start at index 0 also gives nullopt, so trailingWordStartIndex returns 0 in both cases.
// For marked "the", marked "cat" and unmarked "s", the result is 1.
std::optional<std::size_t> lastWordStartIndex(std::span<const std::string> pieces) {
    for (std::size_t index = pieces.size(); index-- > 0;) {
        if (!ASRConstants::startsWord(pieces[index])) continue;
        if (index == 0) return std::nullopt;
        return index;
    }
    return std::nullopt;
}

// A marked piece that is only punctuation starts a word only as a joiner before a continuation: a
// marked "-" before an unmarked "ish" starts one, while a marked "." does not.
bool startsWord(std::span<const std::string> pieces, std::size_t index) {
    if (index >= pieces.size() || !ASRConstants::startsWord(pieces[index])) return false;
    if (!isPunctuationOnly(pieces[index])) return true;
    return isJoiner(pieces[index]) && index + 1 < pieces.size() && !ASRConstants::startsWord(pieces[index + 1]) &&
           !isPunctuationOnly(pieces[index + 1]);
}

// The end is exclusive, and a joiner pair moves the index on by two pieces at once.
std::size_t wordEnd(std::span<const std::string> pieces, std::size_t start) {
    std::size_t index = start + 1;
    while (index < pieces.size()) {
        const std::size_t length = continuationLength(pieces, index);
        if (length == 0) return index;
        index += length;
    }
    return pieces.size();
}

// A word that crosses `limit` keeps only its pieces before the limit, which is how the words
// before a cut index are built. Pieces that continue a word begun before index 0, and lone marks,
// make no record.
std::vector<WordRecord> words(std::span<const std::string> pieces, std::span<const std::int64_t> timestamps,
                              std::size_t limit) {
    std::vector<WordRecord> result;
    const std::size_t count = std::min({limit, pieces.size(), timestamps.size()});
    for (std::size_t index = 0; index < count;) {
        if (!startsWord(pieces, index)) {
            ++index;
            continue;
        }
        const std::size_t end = std::min(wordEnd(pieces, index), count);
        result.push_back({normalizedWordText(pieces.subspan(index, end - index)), timestamps[index], index});
        index = end;
    }
    return result;
}

std::span<const std::string> firstWordPieces(std::span<const std::string> pieces) {
    for (std::size_t index = 0; index < pieces.size(); ++index) {
        if (startsWord(pieces, index)) return pieces.subspan(index, wordEnd(pieces, index) - index);
    }
    return {};
}

// Markers become spaces, and rightSingleQuote becomes an apostrophe, so both spellings compare
// equal. Punctuation is trimmed only at the ends, so "Hello," and "hello" give the same text.
std::string normalizedWordText(std::span<const std::string> pieces) {
    std::string joined;
    for (const std::string& piece : pieces) joined += piece;
    joined = replacingAll(std::move(joined), wordMarker, " ");
    joined = replacingAll(std::move(joined), rightSingleQuote, "'");
    return platform::unicode::trimmingPunctuationAndBlanks(
        platform::unicode::lowercasedByScalar(platform::unicode::repairingUtf8(joined)));
}

// The unknown token, and a piece that is nothing but markers and spaces, give nullopt, so they
// never equal any piece's text.
std::optional<std::string> pieceText(std::string_view piece) {
    if (piece == ASRConstants::sentencePieceUnknownToken) return std::nullopt;
    for (;;) {
        if (piece.starts_with(wordMarker))
            piece.remove_prefix(wordMarker.size());
        else if (piece.starts_with(' '))
            piece.remove_prefix(1);
        else
            break;
    }
    if (piece.empty()) return std::nullopt;
    return std::string(piece);
}

// The scan runs from the end, so of several words that qualify, the latest one is returned.
std::optional<std::size_t> lastWordIndex(std::span<const WordRecord> words, std::string_view text,
                                         std::int64_t timestamp, std::int64_t tolerance) {
    for (std::size_t index = words.size(); index-- > 0;) {
        if (words[index].text == text && distance(words[index].timestamp, timestamp) <= tolerance) return index;
    }
    return std::nullopt;
}

// Lengths are counted in grapheme clusters. A prefix match needs at least two clusters in the
// shorter word, so "cat" matches "cats". Otherwise the edit distance may be at most half the
// longer word's length: "a" against "an" gives 2·1 ≤ 2, which is true, and "cat" against "dog"
// gives 6 > 3, which is false.
bool wordsFuzzyMatch(std::string_view a, std::string_view b) {
    if (a.empty() || b.empty()) return false;
    const auto first = platform::unicode::graphemeClusters(platform::unicode::repairingUtf8(a));
    const auto second = platform::unicode::graphemeClusters(platform::unicode::repairingUtf8(b));
    const auto& shorter = first.size() <= second.size() ? first : second;
    const auto& longer = first.size() <= second.size() ? second : first;
    if (shorter.size() >= 2 && std::equal(shorter.begin(), shorter.end(), longer.begin())) return true;
    return 2 * static_cast<std::size_t>(StringUtils::levenshteinDistance(a, b)) <= longer.size();
}

std::size_t trailingWordStartIndex(std::span<const std::int64_t> tokenIds, std::span<const std::int64_t> timestamps,
                                   const TokenVocabulary& vocabulary, bool isTdtJa) {
    if (!isTdtJa) return lastWordStartIndex(pieces(tokenIds, vocabulary)).value_or(0);
    if (timestamps.empty() || timestamps.size() != tokenIds.size()) return 0;
    // No word marks: the tokens of the last 12 frames (about 0.96 s) stand
    // for the trailing word.
    const std::int64_t maxFrame = *std::max_element(timestamps.begin(), timestamps.end());
    // With timestamps [0, 5, 20, 30], maxFrame is 30 and threshold is 18, so the result is index
    // 2. The token at maxFrame always passes, so the result is always less than the number of
    // tokens.
    const std::int64_t threshold = FrameArithmetic::subtract(maxFrame, 12);
    const auto found = std::find_if(timestamps.begin(), timestamps.end(),
                                    [threshold](std::int64_t frame) { return frame >= threshold; });
    return static_cast<std::size_t>(found - timestamps.begin());
}

// The first id that maps to a non-empty piece other than the unknown token decides the answer. If
// every id is skipped, the answer is false.
bool beginsMidWord(std::span<const std::int64_t> tokenIds, const TokenVocabulary& vocabulary, bool isTdtJa) {
    if (isTdtJa) return false;
    for (const std::int64_t id : tokenIds) {
        if (id < std::numeric_limits<int>::min() || id > std::numeric_limits<int>::max()) continue;
        const auto found = vocabulary.find(static_cast<int>(id));
        if (found == vocabulary.end()) continue;
        const std::string& piece = found->second;
        if (piece.empty() || piece == ASRConstants::sentencePieceUnknownToken) continue;
        return !ASRConstants::startsWord(piece);
    }
    return false;
}

}  // namespace sonvex::TrailingWords
