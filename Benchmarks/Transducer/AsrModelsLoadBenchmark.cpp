// Loading the v3 tone transducer set from a complete cache: AsrModels::load
// (four hub steps, each with the repository's revision and completeness
// checks, then the encoder ladder and the vocabulary) and the cached
// downloadAndLoad (its revision-marker and presence test first), beside four
// plain runtime loads of the same bundles on the same compute units, alone
// and with the two ladder functions the loader opens. What the hub path adds
// is the difference between the rows.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "Platform/ML/MLModel.hpp"
#include "SonvexAudio/Core/Catalogue/Repo.hpp"
#include "SonvexAudio/Hub/ModelHub.hpp"
#include "SonvexAudio/Transducer/AsrModels.hpp"

namespace {

namespace fs = std::filesystem;
using platform::ml::MLComputeUnits;
using platform::ml::MLModel;
using platform::ml::MLModelConfiguration;

// A models root holding a copy of the built v3 set, made once per process
// and removed at exit.
const fs::path& cachedRoot() {
    static const fs::path root = [] {
        const fs::path built = fs::path(KORVANE_TRANSDUCER_MODELS_ROOT) / "parakeet-tdt-0.6b-v3";
        const fs::path made = fs::temp_directory_path() / ("korvane-asr-load-bench-" + std::to_string(::getpid()));
        fs::remove_all(made);
        fs::create_directories(made);
        fs::copy(built, made / built.filename(), fs::copy_options::recursive);
        std::atexit([] { fs::remove_all(cachedRoot()); });
        sonvex::ModelHub::setOfflineMode(true);
        return made;
    }();
    return root;
}

fs::path v3Folder() { return cachedRoot() / "parakeet-tdt-0.6b-v3"; }

void BM_AsrModelsLoadCached(benchmark::State& state) {
    const fs::path folder = v3Folder();
    for (auto _ : state) {
        auto models = sonvex::AsrModels::load(folder, std::nullopt, sonvex::AsrModelVersion::v3);
        benchmark::DoNotOptimize(models.encoder.get());
        state.counters["rungs"] = static_cast<double>(models.encoderLadder.size());
    }
}

void BM_AsrModelsDownloadAndLoadCached(benchmark::State& state) {
    const fs::path folder = v3Folder();
    for (auto _ : state) {
        auto models = sonvex::AsrModels::downloadAndLoad(folder, std::nullopt, sonvex::AsrModelVersion::v3);
        benchmark::DoNotOptimize(models.encoder.get());
    }
}

std::shared_ptr<MLModel> plainLoad(const fs::path& url, MLComputeUnits units,
                                   std::optional<std::string> function = std::nullopt) {
    MLModelConfiguration configuration;
    configuration.setComputeUnits(units);
    configuration.setAllowLowPrecisionAccumulationOnGPU(true);
    configuration.setFunctionName(std::move(function));
    return MLModel::load(url, configuration);
}

// The four bundles on the units AsrModels gives them by default.
void BM_FourPlainLoads(benchmark::State& state) {
    const fs::path folder = v3Folder();
    const bool withLadder = state.range(0) != 0;
    for (auto _ : state) {
        auto preprocessor = plainLoad(folder / "Preprocessor.mlmodelc", MLComputeUnits::cpuOnly);
        auto encoder = plainLoad(folder / "Encoder.mlmodelc", MLComputeUnits::cpuAndNeuralEngine);
        auto decoder = plainLoad(folder / "Decoder.mlmodelc", MLComputeUnits::cpuAndNeuralEngine);
        auto joint = plainLoad(folder / "JointDecisionv3.mlmodelc", MLComputeUnits::cpuAndNeuralEngine);
        benchmark::DoNotOptimize(joint.get());
        if (withLadder) {
            // The rungs the loader opens; the 15 s one reuses the encoder.
            for (const char* function : {"enc_10000ms", "enc_5000ms"}) {
                auto rung = plainLoad(folder / "Encoder.mlmodelc", MLComputeUnits::cpuAndNeuralEngine, function);
                benchmark::DoNotOptimize(rung.get());
            }
        }
    }
}

// The parts of the cached load: the four hub steps alone, and the
// vocabulary read (8192 entries of the v3 set) alone.
void BM_FourHubSteps(benchmark::State& state) {
    const fs::path root = cachedRoot();
    const std::pair<const char*, MLComputeUnits> steps[] = {
        {"Preprocessor.mlmodelc", MLComputeUnits::cpuOnly},
        {"Encoder.mlmodelc", MLComputeUnits::cpuAndNeuralEngine},
        {"Decoder.mlmodelc", MLComputeUnits::cpuAndNeuralEngine},
        {"JointDecisionv3.mlmodelc", MLComputeUnits::cpuAndNeuralEngine}};
    for (auto _ : state) {
        for (const auto& [name, units] : steps) {
            auto models = sonvex::ModelHub::loadModels(sonvex::Repo::parakeetV3, {name}, root, units, "int8");
            benchmark::DoNotOptimize(models.size());
        }
    }
}

void BM_VocabularyRead(benchmark::State& state) {
    const fs::path file = v3Folder() / "parakeet_vocab.json";
    for (auto _ : state) {
        auto vocabulary = sonvex::AsrModels::loadVocabulary(file);
        benchmark::DoNotOptimize(vocabulary.size());
    }
}

}  // namespace

BENCHMARK(BM_FourHubSteps)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VocabularyRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AsrModelsLoadCached)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AsrModelsDownloadAndLoadCached)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FourPlainLoads)->Arg(0)->Arg(1)->ArgName("ladder")->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
