#pragma once

// Tone speech for the sliding-window recogniser's tests: seeded scripts over
// a tone set's whole vocabulary, audio cut into buffers, and a run that
// streams them and records every update and token revision.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Media/PCMBuffer.hpp"
#include "SonvexAudio/StreamingRecognition/SlidingWindowAsrManager.hpp"
#include "Tests/Support/TransducerSets/ToneSets.hpp"

namespace sonvex::testing {

// A seeded script over the version's whole vocabulary: every piece at least
// once, with repeats, as words of a word start and inner pieces, spoken
// with word pauses from an off-grid offset, padded with silence (a clean
// ending) to `totalSamples`.
SpokenText randomScript(AsrModelVersion version, std::uint32_t seed, std::int64_t totalSamples, double wordPause = 0.3);

// The samples as 16 kHz mono buffers of `size` samples (the last shorter).
std::vector<platform::PCMBuffer> monoBuffers(const std::vector<float>& samples, std::size_t size);

// What one streamed job gave.
struct StreamedRun {
    std::vector<SlidingWindowTranscriptionUpdate> updates;
    std::vector<SlidingWindowTokenUpdate> tokenUpdates;
    // The subscriber's copy, checked against the manager after every window
    // the run could observe alone.
    std::vector<std::int64_t> mirrored;
    std::string text;
    std::vector<std::int64_t> tokens;
    std::vector<std::int64_t> frames;
};

// Streams the buffers through a started manager (subscribed to the token
// revisions when `subscribe`), waiting after each buffer for the windows it
// completes (by `samplesOf`, the 16 kHz samples each buffer becomes), then
// finishes. The manager must be loaded and not yet fed.
StreamedRun streamAndFinish(SlidingWindowAsrManager& manager, const std::vector<platform::PCMBuffer>& buffers,
                            const std::vector<std::int64_t>& samplesOf, bool subscribe);

}  // namespace sonvex::testing
