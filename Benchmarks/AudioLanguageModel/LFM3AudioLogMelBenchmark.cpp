// The LFM3-Audio log-mel front end on 30 s of audio: pushed live in 10 ms
// pieces (each piece completes one frame) beside the whole segment at once
// and the SDK's general mel extractor on the same audio. "over_general" =
// the whole segment's processor time / the general extractor's, the two in
// alternating rounds.
#include "SonvexAudio/AudioLanguageModel/LFM3AudioLogMel.hpp"
#include "SonvexAudio/Core/Audio/AudioMelSpectrogram.hpp"

#include <benchmark/benchmark.h>

#include <ctime>
#include <random>

namespace {

using sonvex::LFM3AudioLogMel;
using sonvex::LFM3AudioMelStream;

// Built once on first use: 30 s at 16 kHz, so 480000 uniform samples in [-0.5, 0.5) from a fixed
// seed. Every row therefore measures the same audio.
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
        // Each piece is 160 samples, 10 ms at 16 kHz. Since 480000 / 160 = 3000 exactly, the last
        // span ends on the vector's end and never reads past it.
        for (std::size_t at = 0; at < samples.size(); at += 160) {
            frames += stream.push(std::span<const float>(samples.data() + at, 160), false).frames;
        }
        // This final push passes no samples and a true flag, and its returned frames are added to
        // the count. It runs inside the timed loop, so its cost is part of each iteration.
        frames += stream.push({}, true).frames;
        benchmark::DoNotOptimize(frames);
    }
    state.counters["frames"] = 2999;
}
BENCHMARK(LFM3LogMelStreamedIn10msPieces)->Unit(benchmark::kMillisecond);

void LFM3LogMelWholeSegment(benchmark::State& state) {
    const LFM3AudioLogMel mel;
    for (auto _ : state) {
        // audio() returns a reference to the shared samples, so no copy of the 480000 floats is
        // timed.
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

// This reads the process CPU clock, which counts every thread of this process and leaves out time
// spent waiting for a core.
double cpuSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

void LFM3LogMelOverGeneralExtractor(benchmark::State& state) {
    const LFM3AudioLogMel mel;
    sonvex::AudioMelSpectrogram general;
    double own = 0.0, peer = 0.0;
    // Each iteration times both extractors back to back, so a load change lands on both sums. For
    // example, 12 s own and 8 s peer give over_general = 1.5.
    for (auto _ : state) {
        const double start = cpuSeconds();
        auto block = mel.logMel(audio());
        benchmark::DoNotOptimize(block.data.data());
        const double middle = cpuSeconds();
        auto result = general.computeFlat(audio());
        benchmark::DoNotOptimize(result.mel.data());
        peer += cpuSeconds() - middle;
        own += middle - start;
    }
    state.counters["over_general"] = own / peer;
}
BENCHMARK(LFM3LogMelOverGeneralExtractor)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
