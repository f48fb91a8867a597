// Ten minutes of two alternating voices through the LS-EEND diarizer at the
// 100 ms step (6000 chunks), beside the model predictions alone on the same
// number of chunks: the difference is the host's share per chunk (front end,
// mask, copies, timeline). Counters: microseconds per chunk and the
// real-time factor.

#include "SonvexAudio/NeuralDiarization/LSEENDDiarizer.hpp"
#include "SonvexAudio/NeuralDiarization/LSEENDInput.hpp"
#include "SonvexAudio/NeuralDiarization/LSEENDModel.hpp"
#include "Tools/LSEENDModels/LSEENDModelSet.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <vector>

namespace {

// Builds a ten-minute two-voice tone recording and times it through the LS-EEND diarizer's
// whole-input call, then times the bare model prediction repeated for the same fixed chunk count.
// Both runs share one model, loaded once and bound to the CPU. Each counter is built from Google
// Benchmark's rate and invert flags, so it divides the measured wall time by the supplied count.
// kChunks is fixed at 600 s / 0.1 s and not derived from the model's metadata.
constexpr double kSeconds = 600.0;
constexpr std::int64_t kChunks = 6000;

std::shared_ptr<const sonvex::LSEENDModel> model() {
    // Runs once per process: the bundle is written with default options into a fixed temporary
    // folder and is not removed afterwards.
    static const auto loaded = [] {
        const auto folder = std::filesystem::temp_directory_path() / "korvane-lseend-bench";
        std::filesystem::create_directories(folder);
        const auto bundle = folder / "ls_eend_bench_100ms.mlmodelc";
        korvane::tools::LSEENDModelSet::writeModel(bundle, {});
        return std::make_shared<const sonvex::LSEENDModel>(bundle, platform::ml::MLComputeUnits::cpuOnly);
    }();
    return loaded;
}

// Turns of 3 s, low and high voice in turn, 1 s apart.
const std::vector<float>& tenMinutes() {
    static const std::vector<float> samples = [] {
        std::vector<float> out(static_cast<std::size_t>(kSeconds * 16000), 0.0f);
        // The period is 4 s and the last 1 s of each is left silent; for example t = 5.5 s gives
        // turn 1, offset 1.5 s, so the 165 Hz voice. Harmonics 1 to 4 at amplitude 1/h sum to at
        // most about 2.08, so the 0.15 scale keeps peaks near 0.31.
        for (std::size_t i = 0; i < out.size(); ++i) {
            const double t = static_cast<double>(i) / 16000;
            const auto turn = static_cast<int>(t / 4.0);
            if (t - turn * 4.0 > 3.0) continue;
            const double f = turn % 2 == 0 ? 110.0 : 165.0;
            double value = 0;
            for (int h = 1; h <= 4; ++h) value += std::sin(2 * M_PI * f * h * t) / h;
            out[i] = static_cast<float>(0.15 * value);
        }
        return out;
    }();
    return samples;
}

void lseendDiarizerTenMinutes(benchmark::State& state) {
    sonvex::LSEENDDiarizer diarizer(model());
    const auto& audio = tenMinutes();
    for (auto _ : state) {
        auto& timeline = diarizer.processComplete(audio);
        benchmark::DoNotOptimize(timeline.numFrames());
    }
    // The rate and invert flags turn this into elapsed seconds divided by (chunks × iterations /
    // 1e6), which is microseconds per chunk.
    state.counters["us_per_chunk"] =
        benchmark::Counter(static_cast<double>(kChunks) * static_cast<double>(state.iterations()) / 1e6,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["rtf"] = benchmark::Counter(static_cast<double>(state.iterations()) * kSeconds,
                                               benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(lseendDiarizerTenMinutes)->Unit(benchmark::kMillisecond)->UseRealTime();

void lseendPredictionsOnly(benchmark::State& state) {
    const auto loaded = model();
    sonvex::LSEENDInput input(loaded->metadata());
    // The frame count times 128 channels, all set to 0.5; the inputs are loaded once, so every
    // prediction below reuses the same input.
    const std::vector<float> features(static_cast<std::size_t>(loaded->metadata().melFrames() * 128), 0.5f);
    input.loadInputs(features, std::vector<float>{1.0f}, 0);
    for (auto _ : state) {
        // Repeats the prediction kChunks times per iteration so the result compares directly with
        // the diarizer's per-chunk figure.
        for (std::int64_t chunk = 0; chunk < kChunks; ++chunk) benchmark::DoNotOptimize(loaded->predict(input));
    }
    state.counters["us_per_chunk"] =
        benchmark::Counter(static_cast<double>(kChunks) * static_cast<double>(state.iterations()) / 1e6,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(lseendPredictionsOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
