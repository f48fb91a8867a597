#pragma once

#include <cstdint>
#include <optional>

#include "SonvexAudio/StreamingRecognition/UnifiedConfig.hpp"

namespace sonvex {

// Plans the unified streaming recogniser's windows: each adds one chunk of
// frames to the decoded audio, holds the right-context frames back for the
// next one and looks back over the left context; the last (final) window
// ends at the audio's end and holds nothing back.
struct UnifiedStreamingWindower {
    struct Window {
        // Stream sample indices, end exclusive.
        std::int64_t startSample = 0;
        std::int64_t endSample = 0;
        // startSample / frameSamples.
        std::int64_t startFrame = 0;
        // Right-context frames this window encodes but does not decode.
        std::int64_t heldBackFrames = 0;
        bool operator==(const Window&) const = default;
    };

    UnifiedConfig config;
    // One past the end of the last planned window.
    std::int64_t consumedSamples = 0;
    // Encoder frames of the stream decoded so far.
    std::int64_t decodedFrames = 0;
    bool finalFlushEmitted = false;

    // The next window for `availableSamples` samples appended since the
    // stream began, or none (waiting for audio, or after the final window).
    std::optional<Window> nextWindow(std::int64_t availableSamples, bool isFinal);
    void reset();
};

}  // namespace sonvex
