// Resampling one minute of 48 kHz mono to 16 kHz at each resampler quality.
// "realtime" is seconds of audio per second of compute.
#include "SonvexAudio/Core/Audio/AudioConverter.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

namespace {

void Resample48kTo16k(benchmark::State& state) {
    std::vector<float> audio(60 * 48000);
    std::uint32_t seed = 7;
    for (float& x : audio) {
        seed = seed * 1664525u + 1013904223u;
        x = static_cast<float>(seed >> 8) / 16777216.0f - 0.5f;
    }
    const auto quality = static_cast<sonvex::AudioConverter::ResamplerQuality>(state.range(0));
    const sonvex::AudioConverter converter(std::nullopt, quality);
    for (auto _ : state) {
        auto result = converter.resample(audio, 48000);
        benchmark::DoNotOptimize(result.data());
    }
    state.counters["realtime"] =
        benchmark::Counter(60.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
// 0 fast, 1 balanced, 2 best
BENCHMARK(Resample48kTo16k)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace
