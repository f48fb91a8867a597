// DER of one hour at a 10 ms frame step, 4 reference and 4 hypothesis
// speakers taking turns of a few seconds.

#include "SonvexAudio/StreamingDiarization/DiarizationDER.hpp"

#include <benchmark/benchmark.h>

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

}  // namespace
