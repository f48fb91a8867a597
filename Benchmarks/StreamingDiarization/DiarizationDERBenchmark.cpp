// DER of one hour at a 10 ms frame step, 4 reference and 4 hypothesis
// speakers taking turns of a few seconds; and DER of a minute whose
// hypothesis holds n labels, nearly all of them in the reference's silence
// (the assignment takes the cube of the labels it is given).

#include "SonvexAudio/StreamingDiarization/DiarizationDER.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

std::vector<sonvex::DERSpeakerSegment> turns(const char* prefix, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> length(0.5, 8.0), gap(0.0, 1.0);
    std::uniform_int_distribution<int> speaker(0, 3);
    std::vector<sonvex::DERSpeakerSegment> out;
    for (double t = 0; t < 3600;) {
        const double end = t + length(rng);
        out.push_back({prefix + std::to_string(speaker(rng)), t, end});
        t = end + gap(rng);
    }
    return out;
}

void derHour(benchmark::State& state) {
    const auto ref = turns("R", 1);
    const auto hyp = turns("H", 2);
    for (auto _ : state) {
        auto result = sonvex::DiarizationDER::compute(ref, hyp, 0.01, 0.25);
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(derHour)->Unit(benchmark::kMillisecond);

void derManyLabels(benchmark::State& state) {
    const std::vector<sonvex::DERSpeakerSegment> ref = {{"A", 0, 20}, {"B", 25, 45}};
    std::vector<sonvex::DERSpeakerSegment> hyp = {{"X", 0, 20}, {"Y", 25, 45}};
    const auto labels = state.range(0);
    for (std::int64_t i = 0; i < labels; ++i) {
        const double start = 46 + 14.0 * static_cast<double>(i) / static_cast<double>(labels);
        hyp.push_back({"L" + std::to_string(i), start, start + 0.005});
    }
    for (auto _ : state) {
        auto result = sonvex::DiarizationDER::compute(ref, hyp, 0.01, 0);
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(derManyLabels)->Arg(500)->Arg(1000)->Arg(2000)->Unit(benchmark::kMillisecond);

}  // namespace
