#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "SonvexAudio/VoiceActivity/VadSegmentationConfig.hpp"

namespace platform::ml {
class MLMultiArray;
}

// The host-side rules of Canary decoding that need no model: where the
// windows of long audio lie, how the token lists of two windows are joined,
// how speech segments become packed windows, and the arg-max of the logits.
namespace sonvex::CanaryDecoding {

// Samples [start, end) of the audio.
struct SampleRange {
    std::int64_t start = 0;
    std::int64_t end = 0;

    std::int64_t length() const noexcept { return end - start; }
    bool operator==(const SampleRange&) const = default;
};

// Windows start every hop of `windowSamples - overlapSamples` and hold up to
// `windowSamples` samples; the window that reaches the end is the last. Audio
// of at most one window (none included) is one window [0, samples). A window
// below one sample, or an overlap below 0 or not shorter than the window,
// throws ASRError::processingFailed.
std::vector<SampleRange> overlappingWindows(std::int64_t samples, std::int64_t windowSamples,
                                            std::int64_t overlapSamples);

// The new window's tokens `next` joined to `running`: a run of at least four
// equal tokens shared by the last 32 of `running` and the first 32 of `next`
// that can be the audio both windows heard (seamOverlapRun) is kept once;
// without one the two join whole. With `heardInOverlap`, the tokens the new
// window hears in the audio both windows share: where `running` ends with
// them and `next` begins with them, `next` goes on after them
// (heardOverlap), however few they are.
std::vector<std::int32_t> mergeAtSeam(const std::vector<std::int32_t>& running, const std::vector<std::int32_t>& next,
                                      const std::optional<std::vector<std::int32_t>>& heardInOverlap = std::nullopt);

// The sample ranges of speech segments over `sampleCount` samples, clamped
// to the audio, in the segments' order; a segment of no length after
// clamping (or ending before it starts) is dropped, and one that overlaps
// the range before it starts where that one ends (so no audio is decoded
// twice). Times that are not finite or do not fit a sample count, and a
// segment that starts or ends before the one kept before it, throw
// ASRError::processingFailed naming the segment.
std::vector<SampleRange> speechRanges(const std::vector<VadSegment>& segments, std::int64_t sampleCount);

// The ranges packed into windows: a window grows to the next range's end
// while it spans at most `windowSamples` (the silence between included); a
// single longer range is a window of its own.
std::vector<SampleRange> packRanges(const std::vector<SampleRange>& ranges, std::int64_t windowSamples);

// The index of the largest element of the array in row-major order (the
// first among equals; NaN never wins, so all NaN or minus infinity gives 0).
std::int32_t argmax(const platform::ml::MLMultiArray& logits);

}  // namespace sonvex::CanaryDecoding
