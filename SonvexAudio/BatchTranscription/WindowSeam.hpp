#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <unordered_set>
#include <vector>

#include "SonvexAudio/BatchTranscription/SequenceMatch.hpp"
#include "SonvexAudio/Transducer/IdToPieceJson.hpp"

namespace sonvex {

class AppLogger;

// The seam between a streaming caller's accepted tokens and the next
// overlapping window: where the caller's trailing word starts, and how many
// of the window's leading tokens repeat what the caller already has.
namespace WindowSeam {

// A token id and its global encoder frame; a frame of -1 means "no frame"
// and matches any frame.
struct TimedToken {
    std::int64_t token = 0;
    std::int64_t frame = -1;

    bool operator==(const TimedToken&) const = default;
};

using TimedTokenMatch = std::function<bool(const TimedToken&, const TimedToken&)>;

// Each token with its frame; every frame -1 when the frames are absent or
// not one per token.
std::vector<TimedToken> makeTimedTokens(std::span<const std::int64_t> tokens,
                                        std::optional<std::span<const std::int64_t>> timestamps);
// Equal ids, and either frame negative or the frames at most `tolerance` apart.
bool timedTokenEquals(const TimedToken& a, const TimedToken& b, std::int64_t tolerance);
// Every position of two equally long lists matches (true when both are empty).
bool timedTokensMatch(std::span<const TimedToken> a, std::span<const TimedToken> b, const TimedTokenMatch& matches);
// The longest L in [2, maxLength] for which the last L previous tokens match
// the first L current ones. Matches run from previous (left) to current
// (right).
std::optional<SequenceMatch> suffixPrefixOverlap(std::span<const TimedToken> previous,
                                                 std::span<const TimedToken> current, std::size_t maxLength,
                                                 const TimedTokenMatch& matches);
// A run of at least 2 tokens from the last `maxLength` previous tokens that
// recurs at one of the first `boundarySearch` current positions: longest
// first, then earliest previous start, then earliest current start.
std::optional<SequenceMatch> duplicateSequence(std::span<const TimedToken> previous,
                                               std::span<const TimedToken> current, std::size_t maxLength,
                                               std::int64_t boundarySearch, const TimedTokenMatch& matches);

// Where the caller's trailing word starts, when the window shall decode it
// again: by word marks (at 0 when the tokens are one word alone), or for
// the Japanese model (no marks) by time, never
// below the tokens already published as stable (nor, for the Japanese
// model, below `lastWindowTokenStart`). None unless the previous tokens have
// one frame each and the index lies inside them.
struct TrailingWordCut {
    std::span<const std::int64_t> previousTokens{};
    std::span<const std::int64_t> previousTimestamps{};
    const TokenVocabulary* vocabulary = nullptr;
    bool isTdtJa = false;
    std::int64_t globalFrameOffset = 0;
    std::int64_t stableTokenCount = 0;
    std::int64_t lastWindowTokenStart = 0;
};
std::optional<std::size_t> trailingWordCut(const TrailingWordCut& request);

// The earliest window frame whose tokens the decoder may record after a
// state reset: 5 frames before the reference frame `t` of the caller's
// timeline, in frames of the window that starts at `globalFrameOffset`;
// never negative.
std::int64_t acceptanceBound(std::int64_t referenceFrame, std::int64_t globalFrameOffset);

// Everything the seam deduplication compares.
struct Seam {
    std::span<const std::int64_t> previousTokens{};
    // Global frame of each previous token, when the caller has them.
    std::optional<std::span<const std::int64_t>> previousTimestamps{};
    std::optional<std::size_t> cutIndex;
    // The decoder state was replaced by a fresh one for this window.
    bool decoderStateReset = false;
    std::int64_t globalFrameOffset = 0;
    std::int64_t stableTokenCount = 0;
    bool isTdtJa = false;
    // The window's decode, frames window-relative.
    std::span<const std::int64_t> tokens{};
    std::span<const std::int64_t> timestamps{};
    std::span<const std::int64_t> suppressedTokens{};
    std::span<const std::int64_t> suppressedTimestamps{};
    const TokenVocabulary* vocabulary = nullptr;
    const std::unordered_set<int>* punctuationTokenIds = nullptr;
    std::int64_t boundarySearchFrames = 20;
};

struct SeamResult {
    // Leading window tokens to drop (with their frames and confidences).
    std::size_t droppedCurrentCount = 0;
    // Trailing previous tokens the caller must withdraw.
    std::size_t droppedPreviousCount = 0;

    bool operator==(const SeamResult&) const = default;
};

// Reconciles the window with the previous tokens: after a reset with a cut,
// the re-decoded trailing word first (by words, or for the Japanese model by
// time); then any exact or near repetition of the previous tokens at the
// start of the window. Never fails; lists that disagree in length are not
// compared. Logs its decisions at debug level.
SeamResult deduplicate(const Seam& seam, const AppLogger& logger);

// Frames into a window before which the window hears a token without the
// audio that leads into it, and may place it a frame late.
constexpr std::int64_t leadInFrames = 6;

// The window's kept tokens that replace withdrawn previous tokens: one that
// lies fewer than leadInFrames into the window and is a withdrawn token heard
// again (same id, frames within TrailingWords::sameSpanFrames) takes that
// token's frame, which an earlier window heard with its lead-in. Tokens and
// withdrawn tokens are paired in order, each at most once. `timestamps` are
// window-relative; the withdrawn frames global.
void keepEarlierFrames(std::span<const std::int64_t> withdrawnTokens, std::span<const std::int64_t> withdrawnFrames,
                       std::span<const std::int64_t> tokens, std::span<std::int64_t> timestamps,
                       std::int64_t globalFrameOffset);

}  // namespace WindowSeam
}  // namespace sonvex
