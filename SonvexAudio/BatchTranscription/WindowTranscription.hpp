#pragma once

#include <cstdint>
#include <vector>

namespace sonvex {

// One window of a stream of overlapping windows, reconciled with the tokens
// the caller accepted before it. The three lists run in parallel.
struct WindowTranscription {
    // The window's tokens, without those that repeat the caller's.
    std::vector<std::int64_t> tokens;
    // Frame of each token from the window's first sample.
    std::vector<std::int64_t> timestamps;
    std::vector<float> confidences;
    // The encoder frames the window decode reported.
    std::int64_t encoderSequenceLength = 0;
    // How many of its own trailing tokens (and frames) the caller removes
    // before appending this window.
    std::int64_t droppedPreviousCount = 0;
};

}  // namespace sonvex
