// The LFM3-Audio log-mel front end on 30 s of audio: pushed live in 10 ms
// pieces (each piece completes one frame, one 402 x 400 matrix-vector
// product) beside the whole segment at once (one matrix product) and the
// SDK's general mel extractor on the same audio.
#include "SonvexAudio/AudioLanguageModel/LFM3AudioLogMel.hpp"
#include "SonvexAudio/Core/Audio/AudioMelSpectrogram.hpp"

#include <benchmark/benchmark.h>

#include <random>

namespace {

using sonvex::LFM3AudioLogMel;
using sonvex::LFM3AudioMelStream;

const std::vector<float>& audio() {
    static const std::vector<float> samples = [] {
        std::mt19937 generator(30);
        std::uniform_real_distribution<float> distribution(-0.5f, 0.5f);
        std::vector<float> values(30 * 16000);
        for (float& value : values) value = distribution(generator);
        return values;
    }();
    return samples;
}

void LFM3LogMelStreamedIn10msPieces(benchmark::State& state) {
    const LFM3AudioLogMel mel;
    const auto& samples = audio();
    for (auto _ : state) {
        LFM3AudioMelStream stream(mel);
        std::int64_t frames = 0;
        for (std::size_t at = 0; at < samples.size(); at += 160) {
            frames += stream.push(std::span<const float>(samples.data() + at, 160), false).frames;
        }
        frames += stream.push({}, true).frames;
        benchmark::DoNotOptimize(frames);
    }
    state.counters["frames"] = 2999;
}
BENCHMARK(LFM3LogMelStreamedIn10msPieces)->Unit(benchmark::kMillisecond);

void LFM3LogMelWholeSegment(benchmark::State& state) {
    const LFM3AudioLogMel mel;
    for (auto _ : state) {
        auto block = mel.logMel(audio());
        benchmark::DoNotOptimize(block.data.data());
    }
}
BENCHMARK(LFM3LogMelWholeSegment)->Unit(benchmark::kMillisecond);

void CoreMelExtractor(benchmark::State& state) {
    sonvex::AudioMelSpectrogram mel;
    for (auto _ : state) {
        auto result = mel.computeFlat(audio());
        benchmark::DoNotOptimize(result.mel.data());
    }
}
BENCHMARK(CoreMelExtractor)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
