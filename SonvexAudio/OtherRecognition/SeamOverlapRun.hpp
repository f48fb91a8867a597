#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace sonvex {

// Where a window's leading tokens repeat the tokens decoded so far.
struct SeamOverlapRun {
    // One past the run's last token in the tail, and in the head.
    std::size_t tailEnd = 0;
    std::size_t headEnd = 0;
    std::size_t length = 0;
};

// A run of at least `shortestRun` equal tokens shared by the tail of the
// tokens so far and the head of the next window's that can be the audio the
// two windows share: it ends within `edgeTokens` of the tail's end and starts
// within `edgeTokens` of the head's start (a word the window edge cuts may
// be heard by one window only). A phrase said again farther away is no
// overlap. Among such runs the one nearest both ends wins, then the
// shortest: where repeats of a token leave the overlap's length open, a
// token comes back twice rather than not at all. Then the first found.
std::optional<SeamOverlapRun> seamOverlapRun(std::span<const std::int32_t> tail, std::span<const std::int32_t> head,
                                             std::size_t shortestRun, std::size_t edgeTokens = 2);

// How many of the next window's leading tokens repeat the tokens so far,
// told by what the next window hears in the audio both windows share (its
// decode with the encoder frames past the overlap masked): when `running`
// ends with those tokens and `next` begins with them, their count (none when
// the overlap was silent); otherwise nothing, and the token rule decides.
std::optional<std::size_t> heardOverlap(std::span<const std::int32_t> running, std::span<const std::int32_t> next,
                                        std::span<const std::int32_t> heard);

}  // namespace sonvex
