// Ten minutes of two alternating voices through the Nemotron 3 diarizer's
// whole-recording path with the offline and fast presets. The tiny model
// makes prediction itself cheap, so the figures that matter are the host's
// stages per chunk (mel, input preparation, readback, state update), read
// from the diarizer's own profile.

#include "SonvexAudio/NeuralDiarization/Nemotron3Diarizer.hpp"
#include "Tools/Nemotron3Models/Nemotron3ModelSet.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>
#include <vector>

namespace {

// Writes a set of tiny Nemotron 3 model variants, builds a ten-minute two-voice tone recording,
// and runs the diarizer's whole-recording path once per iteration for each preset. After every run
// the diarizer's stage profile is added into one running sum. The per-run and per-chunk counters
// are then taken from that sum. The chunk count therefore also comes from the profile, so it
// follows whatever chunking the preset uses.
constexpr double kSeconds = 600.0;

const std::filesystem::path& modelFolder() {
    // Written once per process; both presets load their models from the folder that writeVariants
    // returns.
    static const auto folder = [] {
        const auto root = std::filesystem::temp_directory_path() / "korvane-nemotron3-bench";
        return korvane::tools::Nemotron3ModelSet::writeVariants(root);
    }();
    return folder;
}

// Turns of 3 s, low and high voice in turn, 1 s apart.
const std::vector<float>& tenMinutes() {
    static const std::vector<float> samples = [] {
        std::vector<float> out(static_cast<std::size_t>(kSeconds * 16000), 0.0f);
        for (std::size_t i = 0; i < out.size(); ++i) {
            const double t = static_cast<double>(i) / 16000;
            const auto turn = static_cast<int>(t / 4.0);
            if (t - turn * 4.0 > 3.0) continue;
            const bool low = turn % 2 == 0;
            const double f = low ? 110.0 : 165.0;
            // The fundamental plus a half-amplitude overtone: the 2nd harmonic for the low voice
            // (220 Hz) and the 3rd for the high one (495 Hz), so with the 0.1 scale peaks stay
            // within 0.15.
            const double value = std::sin(2 * M_PI * f * t) + 0.5 * std::sin(2 * M_PI * f * (low ? 2 : 3) * t);
            out[i] = static_cast<float>(0.1 * value);
        }
        return out;
    }();
    return samples;
}

void nemotron3TenMinutes(benchmark::State& state, const sonvex::Nemotron3Config& config) {
    // Models and diarizer are built outside the timed loop, so loading is not measured, and the
    // same diarizer is reused for every iteration.
    auto models = sonvex::Nemotron3Models::load(config, modelFolder(), platform::ml::MLComputeUnits::cpuOnly);
    sonvex::Nemotron3Diarizer diarizer(config, models);
    const auto& audio = tenMinutes();
    sonvex::Nemotron3Diarizer::PipelineProfile sum;
    std::int64_t runs = 0;
    for (auto _ : state) {
        const auto result = diarizer.processComplete(audio);
        benchmark::DoNotOptimize(result.frameCount);
        // The profile covers only the latest processComplete call, so it is read and added up
        // before the next iteration overwrites it.
        const auto& p = diarizer.lastProfile();
        sum.melSeconds += p.melSeconds;
        sum.chunkSliceSeconds += p.chunkSliceSeconds;
        sum.inputPrepSeconds += p.inputPrepSeconds;
        sum.predictSeconds += p.predictSeconds;
        sum.readbackSeconds += p.readbackSeconds;
        sum.stateUpdateSeconds += p.stateUpdateSeconds;
        sum.outputAppendSeconds += p.outputAppendSeconds;
        sum.totalSeconds += p.totalSeconds;
        sum.chunkCount += p.chunkCount;
        ++runs;
    }
    // The chunk count is summed over all runs, so each per-chunk figure is an average over every
    // iteration.
    const double chunks = static_cast<double>(sum.chunkCount);
    const auto perChunk = [&](double seconds) { return 1e6 * seconds / chunks; };
    state.counters["chunks"] = chunks / static_cast<double>(runs);
    state.counters["mel_ms_per_run"] = 1e3 * sum.melSeconds / static_cast<double>(runs);
    state.counters["slice_us_per_chunk"] = perChunk(sum.chunkSliceSeconds);
    state.counters["prep_us_per_chunk"] = perChunk(sum.inputPrepSeconds);
    state.counters["predict_us_per_chunk"] = perChunk(sum.predictSeconds);
    state.counters["readback_us_per_chunk"] = perChunk(sum.readbackSeconds);
    state.counters["update_us_per_chunk"] = perChunk(sum.stateUpdateSeconds);
    state.counters["append_us_per_chunk"] = perChunk(sum.outputAppendSeconds);
    // Whatever is left after mel and prediction: slicing, preparation, readback, state update,
    // append and any untimed work. For example, 2.0 s total less 0.5 s mel and 0.3 s predict, over
    // 1200 chunks, gives 1000 µs per chunk.
    state.counters["host_us_per_chunk"] = perChunk(sum.totalSeconds - sum.melSeconds - sum.predictSeconds);
    state.counters["total_ms_per_run"] = 1e3 * sum.totalSeconds / static_cast<double>(runs);
}

void nemotron3OfflineTenMinutes(benchmark::State& state) {
    nemotron3TenMinutes(state, sonvex::Nemotron3Config::offline());
}
void nemotron3FastTenMinutes(benchmark::State& state) { nemotron3TenMinutes(state, sonvex::Nemotron3Config::fast()); }

}  // namespace

// Without real-time mode the reported time is processor time; the profile counters come from the
// diarizer's own timing.
BENCHMARK(nemotron3OfflineTenMinutes)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(nemotron3FastTenMinutes)->Unit(benchmark::kMillisecond)->Iterations(3);
