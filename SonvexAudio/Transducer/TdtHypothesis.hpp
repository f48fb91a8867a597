#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "SonvexAudio/Transducer/TdtDecoderState.hpp"

namespace sonvex {

// The result of one window decode. The four token lists run in parallel, as
// do the two suppressed lists; timestamps never decrease.
struct TdtHypothesis {
    // Sum of the recorded tokens' confidences.
    float score = 0;
    std::vector<std::int64_t> ySequence;
    // The decoder state as the decode handed it back (arrays shared with the
    // caller's state).
    std::optional<TdtDecoderState> decState;
    // Global frame of each recorded token: its decode frame plus the offset.
    std::vector<std::int64_t> timestamps;
    std::vector<std::int64_t> tokenDurations;
    // In [0, 1].
    std::vector<float> tokenConfidences;
    // Tokens decoded before the acceptance bound, and their global frames.
    std::vector<std::int64_t> suppressedTokens;
    std::vector<std::int64_t> suppressedTimestamps;
    // The last token recorded or suppressed by this decode.
    std::optional<std::int64_t> lastToken;

    bool isEmpty() const noexcept { return ySequence.empty(); }
};

}  // namespace sonvex
