// Offline encoding of a 30 s segment (3000 mel frames, one call of the
// 375-row function) through LFM3AudioCoreMLEncoder beside the bare
// prediction of the same function with preallocated inputs and backings:
// the difference is the encoder's host work (planning, half-precision
// input copies, cache hand-over, row copies).
#include "Platform/ML/MLModel.hpp"
#include "SonvexAudio/AudioLanguageModel/LFM3AudioCoreMLEncoder.hpp"
#include "SonvexAudio/AudioLanguageModel/LFM3AudioInputs.hpp"
#include "SonvexAudio/AudioLanguageModel/LFM3AudioLogMel.hpp"
#include "SonvexAudio/Core/Catalogue/Repo.hpp"
#include "Tools/AudioLanguageModels/LFM3AudioModelSet.hpp"

#include <benchmark/benchmark.h>

#include <random>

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

void LFM3EncodeThirtySeconds(benchmark::State& state) {
    sonvex::LFM3AudioCoreMLEncoder encoder({{12, function(12)}, {96, function(96)}, {375, function(375)}});
    const auto& frames = mel();
    for (auto _ : state) {
        auto rows = encoder.encode(frames);
        benchmark::DoNotOptimize(rows.data());
    }
    state.counters["frames"] = static_cast<double>(frames.frames);
}
BENCHMARK(LFM3EncodeThirtySeconds)->Unit(benchmark::kMillisecond);

void Bare375RowPrediction(benchmark::State& state) {
    const auto model = function(375);
    const auto inputs = sonvex::zeroInputs(model->modelDescription());
    const auto outputs = sonvex::outputBackings(model->modelDescription());
    MLDictionaryFeatureProvider::Dictionary values;
    for (const auto& [name, array] : inputs) values.emplace(name, array);
    const MLDictionaryFeatureProvider provider(std::move(values));
    MLPredictionOptions options;
    options.setOutputBackings({outputs.begin(), outputs.end()});
    for (auto _ : state) benchmark::DoNotOptimize(model->prediction(provider, options));
}
BENCHMARK(Bare375RowPrediction)->Unit(benchmark::kMillisecond);

}  // namespace
