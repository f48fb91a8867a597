#pragma once

// Tiny bundles with the chunked diarizer's contracts whose answers a test can
// script sample by sample. Segmentation: frame f reads the sample at
// f x 270 + 135 of its chunk and scores class k by -(x - k)^2, so the nearest
// whole number of that sample is the frame's powerset class. Embedding: the
// masked mean s of each frame's offset from its nearest whole number, as
// (s, 0.2, 0, ...): offsets of +0.2 and -0.2 make two voices at cosine
// distance 1, one voice always lands at distance 0.

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "Platform/ML/Builder/GraphBuilder.hpp"

namespace sonvex::testing {

inline constexpr std::int64_t chunkFrames = 589;
inline constexpr std::int64_t frameSamples = 270;

enum class SegmentationVariant { good, noSegments, flatSegments };
enum class EmbeddingVariant { good, short128 };

inline std::vector<std::int32_t> framePicks() {
    std::vector<std::int32_t> picks(chunkFrames);
    for (std::int64_t f = 0; f < chunkFrames; ++f)
        picks[static_cast<std::size_t>(f)] = static_cast<std::int32_t>(f * frameSamples + 135);
    return picks;
}

inline std::filesystem::path writeSegmentation(const std::filesystem::path& bundle,
                                               SegmentationVariant variant = SegmentationVariant::good) {
    using namespace platform::ml;
    GraphBuilder graph;
    const auto audio = graph.addInput("audio", MLMultiArrayDataType::float32, {1, 1, 160000});
    const auto samples = graph.gather(audio, graph.addIntConstant("picks", {chunkFrames}, framePicks()), 2);
    const auto x = graph.reshape(samples, {1, chunkFrames, 1});
    const auto scores =
        graph.neg(graph.square(graph.sub(x, graph.literal({7}, {0, 1, 2, 3, 4, 5, 6}))));  // [1, 589, 7]
    switch (variant) {
        case SegmentationVariant::good:
            graph.addOutput("segments", scores);
            break;
        case SegmentationVariant::noSegments:
            graph.addOutput("scores", scores);
            break;
        case SegmentationVariant::flatSegments:
            graph.addOutput("segments", graph.reshape(scores, {chunkFrames * 7}));
            break;
    }
    return graph.writeCompiled(bundle);
}

inline std::filesystem::path writeEmbedding(const std::filesystem::path& bundle,
                                            EmbeddingVariant variant = EmbeddingVariant::good) {
    using namespace platform::ml;
    GraphBuilder graph;
    const auto waveform = graph.addInput("waveform", MLMultiArrayDataType::float32, {3, 160000});
    const auto mask = graph.addInput("mask", MLMultiArrayDataType::float32, {3, chunkFrames});
    const auto x = graph.gather(waveform, graph.addIntConstant("picks", {chunkFrames}, framePicks()), 1);  // [3, 589]
    const auto offset = graph.sub(x, graph.floor(graph.add(x, graph.scalar(0.5f))));
    const auto weight = graph.maximum(graph.reduceSum(mask, {1}, true), graph.scalar(1e-6f));
    const auto s = graph.div(graph.reduceSum(graph.mul(mask, offset), {1}, true), weight);  // [3, 1]
    std::vector<float> axis(256, 0.0f), bias(256, 0.0f);
    axis[0] = 1;
    bias[1] = 0.2f;
    const auto embedding =
        graph.add(graph.matmul(s, graph.addConstant("axis", {1, 256}, axis)), graph.addConstant("bias", {256}, bias));
    if (variant == EmbeddingVariant::good)
        graph.addOutput("embedding", embedding);
    else
        graph.addOutput("embedding", graph.slice(embedding, {0, 1}, {0, 0}, {1, 128}));
    return graph.writeCompiled(bundle);
}

// One scripted stretch: samples in [from, to) seconds hold `value`.
struct ScriptedTurn {
    double from, to;
    float value;
};

inline std::vector<float> scriptedAudio(double seconds, const std::vector<ScriptedTurn>& turns) {
    std::vector<float> audio(static_cast<std::size_t>(std::llround(seconds * 16000)), 0.0f);
    for (const auto& turn : turns)
        for (auto i = static_cast<std::size_t>(std::llround(turn.from * 16000));
             i < static_cast<std::size_t>(std::llround(turn.to * 16000)) && i < audio.size(); ++i)
            audio[i] = turn.value;
    return audio;
}

}  // namespace sonvex::testing
