// Log-mel features over one minute of 16 kHz audio. The "realtime" counter is
// seconds of audio per second of compute (1000 means 1000 times real time).
// scripts/bench-mel writes the minute as raw float32 (KORVANE_MEL_BENCH_AUDIO)
// and times torchaudio on the same samples; KORVANE_MEL_BENCH_OUTPUT, when
// set, receives our time-major features as raw float32 for it to compare.
#include "SonvexAudio/Core/Audio/AudioMelSpectrogram.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

std::vector<float> minuteOfAudio() {
    std::vector<float> audio(60 * 16000);
    if (const char* path = std::getenv("KORVANE_MEL_BENCH_AUDIO")) {
        std::ifstream in(path, std::ios::binary);
        in.read(reinterpret_cast<char*>(audio.data()), static_cast<std::streamsize>(audio.size() * sizeof(float)));
        if (!in) throw std::runtime_error(std::string("cannot read ") + path);
        return audio;
    }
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
    const auto audio = minuteOfAudio();
    sonvex::AudioMelSpectrogram extractor;
    for (auto _ : state) {
        auto result = extractor.computeFlatTransposed(audio, 0.0f);
        benchmark::DoNotOptimize(result.mel.data());
    }
    report(state);
    if (const char* path = std::getenv("KORVANE_MEL_BENCH_OUTPUT")) {
        const auto result = extractor.computeFlatTransposed(audio, 0.0f);
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(result.mel.data()),
                  static_cast<std::streamsize>(result.mel.size() * sizeof(float)));
    }
}
BENCHMARK(MelTimeMajor)->Unit(benchmark::kMillisecond);

void MelBandMajor80(benchmark::State& state) {
    const auto audio = minuteOfAudio();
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
