// Offline encoding of a 30 s segment (3000 mel frames, one call of the
// 375-row function) through LFM3AudioCoreMLEncoder beside the bare
// prediction of the same function with preallocated inputs and backings:
// the difference is the encoder's host work (planning, half-precision
// input copies, cache hand-over, row copies), into a row buffer kept from
// segment to segment as the recogniser keeps it. "host_share" times the two
// side by side, in turns, in processor time (the machine may be busy with
// other work): (encode - bare) / bare over all runs, and the median of
// each turn's difference over the median bare run, which a load spike in a
// few turns does not move.
#include "Platform/ML/Float16.hpp"
#include "Platform/ML/MLModel.hpp"
#include "SonvexAudio/AudioLanguageModel/LFM3AudioCoreMLEncoder.hpp"
#include "SonvexAudio/AudioLanguageModel/LFM3AudioInputs.hpp"
#include "SonvexAudio/AudioLanguageModel/LFM3AudioLogMel.hpp"
#include "SonvexAudio/Core/Catalogue/Repo.hpp"
#include "Tools/AudioLanguageModels/LFM3AudioModelSet.hpp"

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <ctime>
#include <random>
#include <vector>

namespace {

using namespace platform::ml;

std::shared_ptr<MLModel> function(std::int64_t rows) {
    MLModelConfiguration configuration;
    configuration.setFunctionName(std::string("n").append(std::to_string(rows)));
    return MLModel::load(std::filesystem::path(KORVANE_LFM3_MODELS_ROOT) / sonvex::folderName(sonvex::Repo::lfm3Audio) /
                             korvane::tools::LFM3AudioModelSet::encoderBundle,
                         configuration);
}

const sonvex::LFM3AudioMelBuffer& mel() {
    static const sonvex::LFM3AudioMelBuffer frames = [] {
        std::mt19937 generator(30);
        std::uniform_real_distribution<float> distribution(-0.5f, 0.5f);
        std::vector<float> samples(30 * 16000 - 400);  // 3000 frames once padded
        for (float& sample : samples) sample = distribution(generator);
        return sonvex::LFM3AudioLogMel().logMel(samples);
    }();
    return frames;
}

double cpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

double median(std::vector<double> values) {
    if (values.empty()) return 0.0;
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

long minorFaults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

// The 375-row function with preallocated inputs and output backings,
// given the very inputs the encoder gives it for the benchmark's segment
// (the model's work depends on what it hears).
struct BarePrediction {
    std::shared_ptr<MLModel> model = function(375);
    sonvex::LFM3AudioArrays outputs = sonvex::outputBackings(model->modelDescription());
    std::unique_ptr<MLDictionaryFeatureProvider> provider;
    MLPredictionOptions options;

    BarePrediction() {
        MLDictionaryFeatureProvider::Dictionary values;
        const auto inputs = sonvex::zeroInputs(model->modelDescription());
        const auto call = sonvex::LFM3AudioEncoderPlanner(375).plan(mel(), true).at(0);
        const auto write = [&](const char* name, const std::vector<float>& from) {
            convertFloat32ToFloat16(from.data(), inputs.at(name)->data<std::uint16_t>(), from.size());
        };
        write("mel", call.mel);
        write("m1", call.m1);
        write("m2", call.m2);
        write("mask", call.mask);
        for (const auto& [name, array] : inputs) values.emplace(name, array);
        provider = std::make_unique<MLDictionaryFeatureProvider>(std::move(values));
        options.setOutputBackings({outputs.begin(), outputs.end()});
    }
    void run() const { benchmark::DoNotOptimize(model->prediction(*provider, options)); }
};

void LFM3EncodeThirtySeconds(benchmark::State& state) {
    sonvex::LFM3AudioCoreMLEncoder encoder({{12, function(12)}, {96, function(96)}, {375, function(375)}});
    const BarePrediction bare;
    const auto& frames = mel();
    double encodeSeconds = 0.0, bareSeconds = 0.0;
    std::vector<double> differences, bareTimes;
    long encodeFaults = 0, bareFaults = 0;
    std::vector<std::uint16_t> rows;
    for (auto _ : state) {
        const long faults = minorFaults();
        const double start = cpuSeconds();
        encoder.encode(frames, rows);
        benchmark::DoNotOptimize(rows.data());
        const double between = cpuSeconds();
        const long faultsBetween = minorFaults();
        state.PauseTiming();
        bare.run();
        const double bareTime = cpuSeconds() - between;
        bareSeconds += bareTime;
        bareTimes.push_back(bareTime);
        bareFaults += minorFaults() - faultsBetween;
        state.ResumeTiming();
        encodeSeconds += between - start;
        differences.push_back(between - start - bareTime);
        encodeFaults += faultsBetween - faults;
    }
    state.counters["frames"] = static_cast<double>(frames.frames);
    state.counters["host_share"] = (encodeSeconds - bareSeconds) / bareSeconds;
    state.counters["host_share_median"] = median(differences) / median(bareTimes);
    // Page faults per segment, the encoder's beside the bare prediction's.
    state.counters["faults"] =
        benchmark::Counter(static_cast<double>(encodeFaults), benchmark::Counter::kAvgIterations);
    state.counters["bare_faults"] =
        benchmark::Counter(static_cast<double>(bareFaults), benchmark::Counter::kAvgIterations);
}
BENCHMARK(LFM3EncodeThirtySeconds)->Unit(benchmark::kMillisecond);

void Bare375RowPrediction(benchmark::State& state) {
    const BarePrediction bare;
    for (auto _ : state) bare.run();
}
BENCHMARK(Bare375RowPrediction)->Unit(benchmark::kMillisecond);

}  // namespace
