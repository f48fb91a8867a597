// The intake check of every sample (finite, at most 1e15 in magnitude) over
// ten minutes of 16 kHz audio, which the recognisers and diarizers run on
// each call before anything else.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "SonvexAudio/Core/Audio/SampleValues.hpp"

namespace {

void BM_AllSamplesUsableTenMinutes(benchmark::State& state) {
    std::vector<float> samples(600 * 16000);
    std::mt19937 generator(7);
    std::uniform_real_distribution<float> distribution(-0.5f, 0.5f);
    for (float& sample : samples) sample = distribution(generator);
    for (auto _ : state) benchmark::DoNotOptimize(sonvex::allSamplesUsable(samples));
}
BENCHMARK(BM_AllSamplesUsableTenMinutes)->Unit(benchmark::kMillisecond);

}  // namespace
