#pragma once

// What the Paraformer and SenseVoice tone sets share: the preprocessor that
// turns a waveform into stacked filter-bank features, and the encoders'
// reading of those features.
//
//     preprocessor: "waveform" f32 [1, n] (any n >= 1), the samples times
//         32768 -> "features" [1, T, 560]: 80 log-mel bands every 10 ms
//         (the kit's bank), seven frames stacked every six, so frame t
//         holds mel frames 6 t - 3 ... 6 t + 3 and spans samples
//         960 t - 600 ... 960 t + 759 (85 ms every 60 ms); T = ceil((n / 160 + 1) / 6).

#include <cstdint>
#include <string>

#include "Platform/ML/Builder/GraphBuilder.hpp"
#include "Tools/ToneSpeech/ToneGraph.hpp"

namespace korvane::tools {

struct StackedFeatures {
    static constexpr std::int64_t stack = 7;
    static constexpr std::int64_t hop = 6;
    static constexpr std::int64_t width = stack * tone::melBands;     // 560
    static constexpr std::int64_t frameSamples = hop * tone::melHop;  // 960
    // The first sample of feature frame t's span is frameSamples t - spanLead.
    static constexpr std::int64_t spanLead = 3 * tone::melHop + (tone::melWindow - tone::melHop) / 2;  // 600
    static constexpr std::int64_t spanSamples = (stack - 1) * tone::melHop + tone::melWindow;          // 1360
    // The longest "speech" input of the encoders.
    static constexpr std::int64_t maxFrames = 1800;
    // Factor of the samples the caller feeds in ("waveform" is scaled up by it).
    static constexpr float waveformScale = 32768.0f;

    // Feature frames of n samples.
    static constexpr std::int64_t framesOf(std::int64_t samples) {
        return (samples / tone::melHop + 1 + hop - 1) / hop;
    }

    // Adds "waveform" and the output `outputName` (of `outputType`) to `graph`.
    static void buildPreprocessor(
        platform::ml::GraphBuilder& graph, const std::string& outputName = "features",
        platform::ml::MLMultiArrayDataType outputType = platform::ml::MLMultiArrayDataType::float32);

    // The pooled log-mel [1, 80, T] of features [1, T, 560], the frames at
    // and past `length` ([1] int32) read as silence.
    static platform::ml::GraphTensor pooled(tone::ToneGraph& tone, const platform::ml::GraphTensor& speech,
                                            const platform::ml::GraphTensor& length);
    // Pooled log power [1, S, T] of each slot's band.
    static platform::ml::GraphTensor slotPower(platform::ml::GraphBuilder& graph,
                                               const platform::ml::GraphTensor& pooled);
    // [1, S, T]: in each frame the one-hot of the slot it hears, zeros in
    // silence. On these 85 ms frames a burst's first, partly covered frame
    // splatters into the neighbouring bands, so the slot is chosen first (the
    // band that stands out most among those above the floor and the other
    // bands) and only then held to the kit's rule that the frame lie no
    // further below a neighbouring frame than a half-covered one: a frame
    // hears its burst or nothing, never a neighbour.
    static platform::ml::GraphTensor heardSlots(platform::ml::GraphBuilder& graph,
                                                const platform::ml::GraphTensor& pooled);
};

}  // namespace korvane::tools
