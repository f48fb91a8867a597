// Tamsel scoring with a full call: a 224-byte context and 32 options of 96
// bytes. `score` beside the bare prediction of the tiny model on the same
// inputs, and the host's share of a call on its own: encoding, building the
// three input arrays, reading and checking both outputs and the softmax
// decision (on the outputs of one earlier prediction). The host's share
// should stay under a tenth of the prediction.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "Platform/ML/MLFeatureProvider.hpp"
#include "Platform/ML/MLModel.hpp"
#include "SonvexAudio/OtherRecognition/TamselManager.hpp"

namespace {

using sonvex::TamselManager;
namespace tensors = sonvex::TamselTensors;

std::string randomText(std::mt19937& random, std::size_t length) {
    std::uniform_int_distribution<int> letter('a', 'z');
    std::string text;
    for (std::size_t index = 0; index < length; ++index) text.push_back(static_cast<char>(letter(random)));
    return text;
}

struct Call {
    std::string context;
    std::vector<std::string> options;
};

const Call& fullCall() {
    static const Call call = [] {
        std::mt19937 random(53);
        Call made{randomText(random, 224), {}};
        for (int index = 0; index < 32; ++index) made.options.push_back(randomText(random, 96));
        return made;
    }();
    return call;
}

std::shared_ptr<platform::ml::MLModel> model() {
    static const auto loaded = platform::ml::MLModel::load(std::filesystem::path(KORVANE_TAMSEL_MODELS) / "served" /
                                                           "tamsel" / "tamsel_fp16_options32.mlmodelc");
    return loaded;
}

platform::ml::MLDictionaryFeatureProvider inputsOf(const sonvex::TamselEncodedInput& encoded) {
    return platform::ml::MLDictionaryFeatureProvider({
        {std::string(tensors::contextIds), tensors::makeInt32Array(encoded.contextIds, {1, 224})},
        {std::string(tensors::optionIds), tensors::makeInt32Array(encoded.optionIds, {1, 32, 96})},
        {std::string(tensors::optionMask), tensors::makeInt32Array(encoded.optionMask, {1, 32})},
    });
}

void BM_TamselScore(benchmark::State& state) {
    TamselManager manager(model());
    const Call& call = fullCall();
    for (auto _ : state) benchmark::DoNotOptimize(manager.score(call.context, call.options));
}
BENCHMARK(BM_TamselScore)->Unit(benchmark::kMicrosecond);

void BM_TamselBarePrediction(benchmark::State& state) {
    const auto loaded = model();
    const auto inputs = inputsOf(TamselManager::encodeInputs(fullCall().context, fullCall().options));
    for (auto _ : state) benchmark::DoNotOptimize(loaded->prediction(inputs));
}
BENCHMARK(BM_TamselBarePrediction)->Unit(benchmark::kMicrosecond);

void BM_TamselHostWork(benchmark::State& state) {
    const Call& call = fullCall();
    const auto outputs = model()->prediction(inputsOf(TamselManager::encodeInputs(call.context, call.options)));
    for (auto _ : state) {
        const auto encoded = TamselManager::encodeInputs(call.context, call.options);
        benchmark::DoNotOptimize(inputsOf(encoded));
        const auto logits = tensors::readOutputVector(tensors::logits, *outputs);
        const auto probabilities = tensors::readOutputVector(tensors::probabilities, *outputs);
        benchmark::DoNotOptimize(TamselManager::decide(logits, probabilities, 32));
    }
}
BENCHMARK(BM_TamselHostWork)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
