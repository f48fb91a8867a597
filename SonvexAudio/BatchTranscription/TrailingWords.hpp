#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "SonvexAudio/Transducer/IdToPieceJson.hpp"

namespace sonvex {

// Words of a token list, built from its vocabulary pieces, for the seams of
// overlapping windows: a window can end in the middle of a word and the next
// one can begin in the middle of one. A piece that starts with "▁" (U+2581)
// or a space begins a word; the pieces "'", "’" and "-" may glue two parts of
// one word. Whitespace means spaces (Zs) and the tab; punctuation means the
// scalars of the P* categories. All functions are pure and never fail; text
// that is not UTF-8 counts as neither punctuation nor whitespace.
namespace TrailingWords {

// One word of a piece list: its normalized text, the frame of its first
// token and the index of that token.
struct WordRecord {
    std::string text;
    std::int64_t timestamp = 0;
    std::size_t startIndex = 0;

    bool operator==(const WordRecord&) const = default;
};

// How many leading tokens to withdraw from one side of a seam and how many
// to drop from the other.
struct SeamDrop {
    std::size_t previous = 0;
    std::size_t current = 0;

    bool operator==(const SeamDrop&) const = default;
};

// Frames by which two decodings of one spoken token may differ.
constexpr std::int64_t sameSpanFrames = 2;
// Whether the list holds `token` heard at `frame` (within sameSpanFrames):
// the same spoken token, not the word said again.
bool holdsAt(std::span<const std::int64_t> tokens, std::span<const std::int64_t> frames, std::int64_t token,
             std::int64_t frame);

// The vocabulary piece of each id; an id without a piece maps to "".
std::vector<std::string> pieces(std::span<const std::int64_t> tokenIds, const TokenVocabulary& vocabulary);

// Non-empty once one leading "▁" is removed and whitespace trimmed, and made
// only of punctuation.
bool isPunctuationOnly(std::string_view piece);
// The piece, without any "▁" and trimmed, is one of the joiners.
bool isJoiner(std::string_view piece);

// The index of the last marked piece, none when there is none or it is the
// first piece.
std::optional<std::size_t> lastWordStartIndex(std::span<const std::string> pieces);

// Whether a word starts at the index: a marked piece that is not only
// punctuation, or a marked joiner followed by an unmarked piece that is not.
bool startsWord(std::span<const std::string> pieces, std::size_t index);
// The exclusive end of the word starting at `start`.
std::size_t wordEnd(std::span<const std::string> pieces, std::size_t start);
// The words among the first min(limit, pieces, frames) entries; words whose
// text normalizes to "" stay in the list.
std::vector<WordRecord> words(std::span<const std::string> pieces, std::span<const std::int64_t> timestamps,
                              std::size_t limit);
// The pieces of the first word; empty when no word starts.
std::span<const std::string> firstWordPieces(std::span<const std::string> pieces);
// The pieces joined, "▁" as a space, "’" as "'", lower-cased scalar by
// scalar, without leading and trailing whitespace and punctuation.
std::string normalizedWordText(std::span<const std::string> pieces);
// The piece after its leading run of "▁" and spaces; none for "<unk>" and
// when nothing is left.
std::optional<std::string> pieceText(std::string_view piece);
// The index of the last word with exactly this text and a timestamp at most
// `tolerance` frames away.
std::optional<std::size_t> lastWordIndex(std::span<const WordRecord> words, std::string_view text,
                                         std::int64_t timestamp, std::int64_t tolerance);
// Both non-empty and either one is a prefix of the other (the shorter of at
// least 2 characters) or they are at most half the longer length apart in
// edits.
bool wordsFuzzyMatch(std::string_view a, std::string_view b);

// Everything the trailing-word alignment compares; frames are global
// encoder frames.
struct TrailingWordSeam {
    std::span<const std::int64_t> previousTokens{};
    std::span<const std::int64_t> previousTimestamps{};
    std::span<const std::string> previousPieces{};
    // Index of the first token of the previous trailing word.
    std::size_t cutIndex = 0;
    std::span<const std::int64_t> currentTokens{};
    std::span<const std::int64_t> currentTimestamps{};
    std::span<const std::string> currentPieces{};
    // Tokens the decoder suppressed before its acceptance bound.
    std::span<const std::string> suppressedPieces{};
    std::span<const std::int64_t> suppressedTimestamps{};
    std::int64_t stableTokenCount = 0;
    // The global frame the window starts at, when known: a mark the window
    // reads a few frames after a previous copy it covers is that copy.
    std::optional<std::int64_t> windowStartFrame{};
    std::int64_t frameSlack = 5;
    std::int64_t frameTolerance = 10;
};

// After the previous trailing word was decoded again at the start of the
// current window: how many previous tokens to withdraw and how many leading
// current tokens to drop, so each word survives once and the later, fuller
// decoding of the trailing word wins. (0, 0) when the lists disagree in
// length, the cut is not inside the previous list or the window is empty.
SeamDrop alignTrailingWord(const TrailingWordSeam& seam);

// The same job for pieces without word marks (the Japanese model): how many
// leading current tokens repeat, piece by piece and frame by frame, the
// first `keptPreviousCount` previous tokens.
std::size_t realignJapaneseSeam(std::span<const std::int64_t> previousTokens,
                                std::span<const std::string> previousPieces,
                                std::span<const std::int64_t> previousTimestamps, std::size_t keptPreviousCount,
                                std::span<const std::int64_t> currentTokens, std::span<const std::string> currentPieces,
                                std::span<const std::int64_t> currentTimestamps, std::int64_t frameSlack);

// --- Token-level operations of a streaming caller ---------------------------

// Where the last, possibly unfinished, word of the tokens starts: the last
// word start by marks, 0 when none; for the Japanese model (no marks) the
// first token of the last 12 frames, 0 unless the frames match the tokens.
std::size_t trailingWordStartIndex(std::span<const std::int64_t> tokenIds, std::span<const std::int64_t> timestamps,
                                   const TokenVocabulary& vocabulary, bool isTdtJa);
// Whether the first real piece (not empty, not "<unk>") is unmarked; ids
// without a piece are skipped. Always false for the Japanese model.
bool beginsMidWord(std::span<const std::int64_t> tokenIds, const TokenVocabulary& vocabulary, bool isTdtJa);

}  // namespace TrailingWords
}  // namespace sonvex
