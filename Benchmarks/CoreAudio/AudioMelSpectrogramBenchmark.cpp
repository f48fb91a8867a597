// Log-mel features over one minute of 16 kHz audio. The "realtime" counter is
// seconds of audio per second of compute (1000 means 1000 times real time).
#include "SonvexAudio/Core/Audio/AudioMelSpectrogram.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

namespace {

std::vector<float> minuteOfNoise() {
    std::vector<float> audio(60 * 16000);
    std::uint32_t state = 1;
    for (float& x : audio) {
        state = state * 1664525u + 1013904223u;
        x = static_cast<float>(state >> 8) / 16777216.0f - 0.5f;
    }
    return audio;
}

void report(benchmark::State& state) {
    state.counters["realtime"] =
        benchmark::Counter(60.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void MelTimeMajor(benchmark::State& state) {
    const auto audio = minuteOfNoise();
    sonvex::AudioMelSpectrogram extractor;
    for (auto _ : state) {
        auto result = extractor.computeFlatTransposed(audio, 0.0f);
        benchmark::DoNotOptimize(result.mel.data());
    }
    report(state);
}
BENCHMARK(MelTimeMajor)->Unit(benchmark::kMillisecond);

void MelBandMajor80(benchmark::State& state) {
    const auto audio = minuteOfNoise();
    sonvex::AudioMelSpectrogram extractor({.nMels = 80});
    for (auto _ : state) {
        auto result = extractor.computeFlat(audio, 0.0f);
        benchmark::DoNotOptimize(result.mel.data());
    }
    report(state);
}
BENCHMARK(MelBandMajor80)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
