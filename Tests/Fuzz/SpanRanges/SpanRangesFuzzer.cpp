// Spans come from the voice program's request: any pair of doubles, with any
// recording length and window, gives a sample range inside the recording
// (or the span's error), and its pieces cover that range exactly.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "SonvexAudio/OfflineDiarization/OfflineDiarizationError.hpp"
#include "SonvexAudio/OfflineDiarization/OfflineEmbeddingExtractor.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    struct {
        double start;
        double end;
        std::int64_t sampleCount;
        std::int32_t sampleRate;
        std::int32_t window;
    } input{};
    if (size < sizeof input) return 0;
    std::memcpy(&input, data, sizeof input);
    const std::int64_t count = input.sampleCount < 0 ? -(input.sampleCount + 1) : input.sampleCount;
    const int rate = input.sampleRate < 1 ? 16000 : input.sampleRate;
    // Keep the piece count small enough to list.
    const std::int64_t window = std::max<std::int64_t>(input.window, 1) + count / 4096;
    using Extractor = sonvex::OfflineEmbeddingExtractor;
    try {
        const auto range = Extractor::sampleRange(rate, count, input.start, input.end);
        if (range.first < 0 || range.first >= range.end || range.end > count) std::abort();
        const auto parts = Extractor::splitIntoWindows(range.first, range.end, window);
        std::int64_t at = range.first;
        for (const auto& part : parts) {
            if (part.first != at || part.end <= part.first || part.end - part.first > window) std::abort();
            at = part.end;
        }
        if (at != range.end) std::abort();
    } catch (const sonvex::OfflineDiarizationError&) {}
    return 0;
}
