#include "SonvexAudio/StreamingRecognition/UnifiedStreamingWindower.hpp"

#include <algorithm>

namespace sonvex {

std::optional<UnifiedStreamingWindower::Window> UnifiedStreamingWindower::nextWindow(std::int64_t availableSamples,
                                                                                     bool isFinal) {
    if (finalFlushEmitted) return std::nullopt;
    const std::int64_t targetEnd =
        consumedSamples == 0 ? config.chunkSamples() + config.rightSamples() : consumedSamples + config.chunkSamples();
    std::int64_t end = targetEnd;
    bool last = false;
    if (availableSamples < targetEnd) {
        // A final call flushes the rest, also when no new audio came (the
        // frames the last window held back).
        if (!isFinal || availableSamples == 0 || availableSamples < consumedSamples) return std::nullopt;
        end = availableSamples;
        last = true;
    } else if (isFinal && availableSamples == targetEnd) {
        last = true;
    }
    // Rounded up to a whole frame, so the window never exceeds windowSamples.
    const std::int64_t earliest = std::max<std::int64_t>(end - config.windowSamples(), 0);
    const std::int64_t start = (earliest + config.frameSamples - 1) / config.frameSamples * config.frameSamples;
    consumedSamples = end;
    if (last) finalFlushEmitted = true;
    return Window{start, end, start / config.frameSamples, last ? 0 : config.rightFrames};
}

void UnifiedStreamingWindower::reset() {
    consumedSamples = 0;
    decodedFrames = 0;
    finalFlushEmitted = false;
}

}  // namespace sonvex
