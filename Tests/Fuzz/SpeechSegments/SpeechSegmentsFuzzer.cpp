// Speech segmentation over arbitrary chunk probabilities and settings: a
// valid configuration gives ordered, non-empty segments inside the signal;
// an invalid one is recognised before any arithmetic on it.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "SonvexAudio/VoiceActivity/SpeechSegmenter.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The input starts with this struct's bytes, copied raw, so each double and float can hold any
    // bit pattern, NaN and infinities included.
    struct {
        double minSpeech;
        double minSilence;
        double maxSpeech;
        double padding;
        double minSilenceAtMax;
        float splitThreshold;
        float negativeThreshold;
        float negativeOffset;
        float defaultThreshold;
        std::int64_t totalSamples;
        std::uint8_t flags;
    } input{};
    if (size < sizeof input) return 0;
    std::memcpy(&input, data, sizeof input);
    // Bytes after the struct become chunk probabilities, whole floats only: with 10 bytes left,
    // two floats are read and two bytes dropped.
    std::vector<float> probabilities((size - sizeof input) / sizeof(float));
    if (!probabilities.empty())
        std::memcpy(probabilities.data(), data + sizeof input, probabilities.size() * sizeof(float));

    sonvex::VadSegmentationConfig config;
    config.minSpeechDuration = input.minSpeech;
    config.minSilenceDuration = input.minSilence;
    config.maxSpeechDuration = input.maxSpeech;
    config.speechPadding = input.padding;
    config.minSilenceAtMaxSpeech = input.minSilenceAtMax;
    config.silenceThresholdForSplit = input.splitThreshold;
    // Bit 0 of flags sets a negative threshold; bit 1 turns on useMaxPossibleSilenceAtMaxSpeech.
    config.negativeThreshold = (input.flags & 1) ? std::optional<float>(input.negativeThreshold) : std::nullopt;
    config.negativeThresholdOffset = input.negativeOffset;
    config.useMaxPossibleSilenceAtMaxSpeech = (input.flags & 2) != 0;
    // Only configurations that invalidField accepts reach segment.
    if (config.invalidField()) return 0;

    // Keep the signal within what the chunk count could describe.
    const std::int64_t total = input.totalSamples % (static_cast<std::int64_t>(probabilities.size() + 2) * 4096);
    // The % keeps the sign of totalSamples: with 3 chunks, total lies in (-20480, 20480), and a
    // negative total leaves no range that passes the check below.
    const auto ranges = sonvex::SpeechSegmenter::segment(probabilities, total, config, input.defaultThreshold);
    std::int64_t previousEnd = 0;
    for (const auto& range : ranges) {
        // Segments must not overlap, must be non-empty, and must end within total.
        if (range.start < previousEnd || range.end <= range.start || range.end > total) std::abort();
        previousEnd = range.end;
    }
    return 0;
}
