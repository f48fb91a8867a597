// Starting more multilingual recognisers on one model folder, and the
// vocabulary bias's work per emitted token.
//
// "own_load" starts one recogniser the way each would without sharing: its
// own loadModels() of the folder (compiled bundles, warm-up included);
// "adopt_shared" starts one on a set preloaded once, with loadFromShared().
// "mel_front_end" builds one front end from nothing (window, filter bank,
// transform plan), as a recogniser's own load does once; "mel_front_end_twin"
// is one of the two each adoption makes on the set's tables, with scratch
// of its own made at its first chunk. "added_recognisers_rss" starts
// recognisers 2 to 8 both ways and reports the resident memory each added
// recogniser costs ("rss_own_kib" and "rss_adopted_kib" per recogniser).
//
// "bias_per_token" is what the bias adds to one decoding step (advance() on
// the emitted token, then candidates() for the next choice) with five terms
// over the tone set's vocabulary; "b1_prediction" is one prediction of the
// fused decoder "decoder_joint" beside it.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "Platform/ML/MLFeatureProvider.hpp"
#include "Platform/ML/MLModel.hpp"
#include "Platform/ML/MLModelConfiguration.hpp"
#include "Platform/ML/MLMultiArray.hpp"
#include "SonvexAudio/Core/Logging/AppLogger.hpp"
#include "SonvexAudio/MultilingualRecognition/SharedNemotronMultilingualModels.hpp"
#include "SonvexAudio/MultilingualRecognition/StreamingNemotronMultilingualAsrManager.hpp"
#include "SonvexAudio/StreamingRecognition/NemotronMelExtractor.hpp"
#include "SonvexAudio/StreamingRecognition/NemotronVocabularyBias.hpp"
#include "Tools/MultilingualModels/MultilingualModelSet.hpp"

namespace {

namespace fs = std::filesystem;
using korvane::tools::MultilingualModelSet;
using sonvex::StreamingNemotronMultilingualAsrManager;
using Manager = StreamingNemotronMultilingualAsrManager;

const fs::path& folder() {
    static const fs::path path = [] {
        const fs::path root =
            fs::temp_directory_path() / ("korvane-multilingual-shared-bench-" + std::to_string(std::random_device{}()));
        std::vector<std::string> items{"metadata.json", "tokenizer.json", "encoder.mlmodelc"};
        for (const std::string& model : MultilingualModelSet::decodeModels()) items.push_back(model + ".mlmodelc");
        MultilingualModelSet::writeFolder(root / "1120ms", 1120, items);
        return root / "1120ms";
    }();
    static const struct Removal {
        ~Removal() {
            std::error_code ignored;
            fs::remove_all(path.parent_path(), ignored);
        }
    } removal;
    return path;
}

std::shared_ptr<platform::ml::MLModelConfiguration> cpuOnly() {
    auto configuration = std::make_shared<platform::ml::MLModelConfiguration>();
    configuration->setComputeUnits(platform::ml::MLComputeUnits::cpuOnly);
    return configuration;
}

void quiet() { sonvex::AppLogger::setMinimumLevel(sonvex::AppLogger::Level::warning); }

void ownLoad(benchmark::State& state) {
    quiet();
    const auto configuration = cpuOnly();
    for (auto _ : state) {
        Manager manager(configuration);
        manager.loadModels(folder());
        benchmark::DoNotOptimize(manager.chunkCount());
    }
}

void adoptShared(benchmark::State& state) {
    quiet();
    const auto set = Manager::preloadShared(folder(), cpuOnly());
    for (auto _ : state) {
        Manager manager(nullptr);
        manager.loadFromShared(set);
        benchmark::DoNotOptimize(manager.chunkCount());
    }
}

void melFrontEnd(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(sonvex::NemotronMelExtractor::make(128));
}

void melFrontEndTwin(benchmark::State& state) {
    const auto prototype = sonvex::NemotronMelExtractor::make(128);
    for (auto _ : state) benchmark::DoNotOptimize(prototype.twin());
}

std::int64_t residentKib() {
    std::ifstream statm("/proc/self/statm");
    std::int64_t size = 0;
    std::int64_t resident = 0;
    statm >> size >> resident;
    return resident * ::sysconf(_SC_PAGESIZE) / 1024;
}

// Resident memory per recogniser added after the first, in KiB.
template <typename Start>
double addedRecognisersKib(Start start) {
    std::vector<std::unique_ptr<Manager>> managers;
    managers.push_back(start());
    const std::int64_t before = residentKib();
    for (int count = 2; count <= 8; ++count) managers.push_back(start());
    return static_cast<double>(residentKib() - before) / 7.0;
}

void addedRecognisersRss(benchmark::State& state) {
    quiet();
    const auto configuration = cpuOnly();
    const auto set = Manager::preloadShared(folder(), configuration);
    double own = 0;
    double adopted = 0;
    for (auto _ : state) {
        own = addedRecognisersKib([&] {
            auto manager = std::make_unique<Manager>(configuration);
            manager->loadModels(folder());
            return manager;
        });
        adopted = addedRecognisersKib([&] {
            auto manager = std::make_unique<Manager>(nullptr);
            manager->loadFromShared(set);
            return manager;
        });
    }
    state.counters["rss_own_kib"] = own;
    state.counters["rss_adopted_kib"] = adopted;
}

void biasPerToken(benchmark::State& state) {
    std::vector<sonvex::CustomVocabularyTerm> terms;
    for (const char* text : {"New York", "Korvane", "big city", "the cat sat", "東京です"}) terms.emplace_back(text);
    auto bias = sonvex::NemotronVocabularyBias::make(terms, MultilingualModelSet::pieces(), 4.5f);
    // An emission that keeps walking into and out of the terms.
    const std::vector<std::int64_t> script{3, 4, 9, 10, 11, 12, 1, 20, 31, 3, 27, 28, 15, 16, 17, 38, 21};
    std::size_t next = 0;
    for (auto _ : state) {
        bias->advance(script[next]);
        next = (next + 1) % script.size();
        benchmark::DoNotOptimize(bias->candidates().size());
    }
}

void b1Prediction(benchmark::State& state) {
    const auto model = platform::ml::MLModel::load(folder() / "decoder_joint.mlmodelc", *cpuOnly());
    platform::ml::MLDictionaryFeatureProvider::Dictionary inputs;
    for (const auto& [name, description] : model->modelDescription().inputDescriptionsByName) {
        if (!description.multiArrayConstraint) continue;
        auto array = platform::ml::MLMultiArray::make(description.multiArrayConstraint->shape,
                                                      description.multiArrayConstraint->dataType);
        for (std::int64_t i = 0; i < array->count(); ++i) array->setValue(i, 0);
        inputs.emplace(name, std::move(array));
    }
    const platform::ml::MLDictionaryFeatureProvider provider(std::move(inputs));
    for (auto _ : state) benchmark::DoNotOptimize(model->prediction(provider));
}

}  // namespace

BENCHMARK(ownLoad)->Name("own_load")->Unit(benchmark::kMillisecond);
BENCHMARK(adoptShared)->Name("adopt_shared")->Unit(benchmark::kMillisecond);
BENCHMARK(melFrontEnd)->Name("mel_front_end")->Unit(benchmark::kMicrosecond);
BENCHMARK(melFrontEndTwin)->Name("mel_front_end_twin")->Unit(benchmark::kMicrosecond);
BENCHMARK(addedRecognisersRss)->Name("added_recognisers_rss")->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(biasPerToken)->Name("bias_per_token");
BENCHMARK(b1Prediction)->Name("b1_prediction");

BENCHMARK_MAIN();
