#pragma once

#include <cstdint>

namespace sonvex {

// One decoded token of a long-audio window, on the recording's timeline.
struct WindowToken {
    // Vocabulary id.
    int token = 0;
    // Encoder frame of the emission, counted from the start of the recording
    // (frame k covers samples k × 1280 onwards, 0.08 s per frame).
    std::int64_t timestamp = 0;
    // The decoder's probability for the token.
    float confidence = 0;
    // Predicted duration in encoder frames; 0 when the decoder gave none.
    std::int64_t duration = 0;

    bool operator==(const WindowToken&) const = default;
};

}  // namespace sonvex
