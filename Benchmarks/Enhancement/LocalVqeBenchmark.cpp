// One model call of the project's localvqe bundle through LocalVqeStream
// (enhance() of exactly one chunk) beside the bare prediction of the same
// bundle with its states fed back by hand. The difference is the stream's
// own cost per call; samples per second give the time for ten minutes of
// audio (9 600 000 samples).
#include "Platform/ML/MLFeatureProvider.hpp"
#include "Platform/ML/MLFeatureValue.hpp"
#include "Platform/ML/MLModel.hpp"
#include "Platform/ML/MLMultiArray.hpp"
#include "SonvexAudio/Core/Catalogue/ModelNames.hpp"
#include "SonvexAudio/VoiceActivity/CampPlusEmbedder.hpp"
#include "SonvexAudio/VoiceActivity/LocalVqeManager.hpp"
#include "Tools/EnhancementModels/CampPlusModelSet.hpp"
#include "Tools/EnhancementModels/LocalVqeModelSet.hpp"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace platform::ml;

// Writes the model for samplesPerCall into a folder named with this process's id, loads it, then
// deletes the compiled model; a failed delete is swallowed through the error code rather than
// thrown.
std::shared_ptr<MLModel> bundle(std::int64_t samplesPerCall) {
    const fs::path folder = fs::temp_directory_path() / ("korvane-localvqe-bench-" + std::to_string(::getpid()));
    const fs::path url = folder / ("model-" + std::to_string(samplesPerCall) + ".mlmodelc");
    korvane::tools::LocalVqeModelSet::writeModel(url, samplesPerCall);
    auto model = MLModel::load(url);
    std::error_code ignored;
    fs::remove_all(url, ignored);
    return model;
}

// Same seed gives the same values, so both benchmarks feed identical mic (seed 1) and ref (seed 2)
// audio.
std::vector<float> signal(std::size_t count, unsigned seed) {
    std::mt19937 generator(seed);
    std::uniform_real_distribution<float> distribution(-0.5f, 0.5f);
    std::vector<float> values(count);
    for (float& value : values) value = distribution(generator);
    return values;
}

// The argument p is the model's samples per call and also picks the chunk: 256 selects
// realtime16ms (256 / 16000 = 16 ms at the 16 kHz implied by 9 600 000 samples per ten minutes),
// any other value batch256ms (4096 samples = 256 ms).
void BM_StreamPerCall(benchmark::State& state) {
    const auto p = static_cast<std::size_t>(state.range(0));
    const sonvex::LocalVqeManager manager(
        {sonvex::LocalVqeVariant::v13,
         p == 256 ? sonvex::LocalVqeChunk::realtime16ms : sonvex::LocalVqeChunk::batch256ms, MLComputeUnits::cpuOnly},
        std::shared_ptr<const MLModel>(bundle(static_cast<std::int64_t>(p))));
    // One stream made before the loop, so its carried state runs on from call to call as in real
    // use.
    const auto stream = manager.makeStream();
    const auto mic = signal(p, 1);
    const auto ref = signal(p, 2);
    for (auto _ : state) benchmark::DoNotOptimize(stream->enhance(mic, ref));
    // Items are samples, so items per second converts directly: at 1 000 000 samples/s, ten
    // minutes (9 600 000 samples) takes 9.6 s.
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(p));
}

// Runs the same bundle as BM_StreamPerCall directly, so the gap between the two timings is the
// stream's own work.
void BM_BarePrediction(benchmark::State& state) {
    const std::int64_t p = state.range(0);
    const auto model = bundle(p);
    auto mic = MLMultiArray::make({1, p}, MLMultiArrayDataType::float32);
    auto ref = MLMultiArray::make({1, p}, MLMultiArrayDataType::float32);
    mic->copyFromFloat32(signal(static_cast<std::size_t>(p), 1).data());
    ref->copyFromFloat32(signal(static_cast<std::size_t>(p), 2).data());
    // The state arrays are fixed at 1x256 and 1x1 whatever p is; only mic and ref scale with p.
    std::shared_ptr<MLMultiArray> delay = MLMultiArray::make({1, 256}, MLMultiArrayDataType::float32);
    std::shared_ptr<MLMultiArray> calls = MLMultiArray::make({1, 1}, MLMultiArrayDataType::float32);
    for (auto _ : state) {
        const auto out = model->prediction(
            MLDictionaryFeatureProvider({{"mic", mic}, {"ref", ref}, {"in_delay", delay}, {"in_calls", calls}}));
        // Each call's output state becomes the next call's input, so every iteration sees state
        // carried forward as the stream would.
        delay = out->featureValue("out_delay")->multiArrayValue();
        calls = out->featureValue("out_calls")->multiArrayValue();
        // Touching the enhanced output's data keeps the call's result in use.
        benchmark::DoNotOptimize(out->featureValue("enhanced")->multiArrayValue()->dataPointer());
    }
    state.SetItemsProcessed(state.iterations() * p);
}

// CAM++: one embedding of 10 s of 16 kHz audio with the campplus set.
void BM_CampPlusEmbed10s(benchmark::State& state) {
    const fs::path folder = fs::temp_directory_path() / ("korvane-campplus-bench-" + std::to_string(::getpid()));
    korvane::tools::CampPlusModelSet::writePreprocessor(folder / sonvex::ModelNames::CampPlus::preprocessorFile, {});
    korvane::tools::CampPlusModelSet::writeModel(folder / sonvex::ModelNames::CampPlus::modelFile, {});
    sonvex::CampPlusEmbedder embedder(sonvex::CampPlusModels::load(folder));
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    const auto audio = signal(160000, 3);
    for (auto _ : state) benchmark::DoNotOptimize(embedder.embed(audio));
}

// Each benchmark is registered for the two chunk sizes, 256 and 4096 samples.
BENCHMARK(BM_StreamPerCall)->Arg(256)->Arg(4096);
BENCHMARK(BM_CampPlusEmbed10s)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BarePrediction)->Arg(256)->Arg(4096);

}  // namespace

BENCHMARK_MAIN();
