// The speculative-blank scan beside the greedy decode, on one 14-frame chunk
// of tone speech from the 1120 ms tone set, decoded from the same encoder
// output: blank throughout ("tokens:0"), or mostly blank with one token
// heard at the chunk's frame 2 ("tokens:1").
//
// "speculative_scan" decodes the chunk on the speculative path: windows of
// K = 8 projected frames, one prediction-network call and one batched joint
// call each, the hit frame drained on the B3+B1 path. "greedy_b3b1" decodes
// it on the greedy B3+B1 path, one fused call per frame and per token. Each
// reports its model calls per chunk ("model_calls").
//
// "*_predictions" run the very predictions of each stage bare, on inputs
// made once: what the stage costs beyond them is its own share. The
// "*_call" benchmarks time one call of each model: the batched joint over
// K frames, one fused B3+B1 step, one prediction-network step.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "Platform/ML/MLFeatureProvider.hpp"
#include "Platform/ML/MLModel.hpp"
#include "Platform/ML/MLModelConfiguration.hpp"
#include "Platform/ML/MLMultiArray.hpp"
#include "Platform/ML/MLPredictionFault.hpp"
#include "SonvexAudio/Core/Logging/AppLogger.hpp"
#include "SonvexAudio/MultilingualRecognition/StreamingNemotronMultilingualAsrManager.hpp"
#include "SonvexAudio/StreamingRecognition/NemotronChunkDecoding.hpp"
#include "SonvexAudio/StreamingRecognition/NemotronMelExtractor.hpp"
#include "SonvexAudio/StreamingRecognition/NemotronStreamingConfig.hpp"
#include "Tools/MultilingualModels/MultilingualModelSet.hpp"
#include "Tools/ToneSpeech/ToneSynthesiser.hpp"

namespace {

namespace fs = std::filesystem;
using korvane::tools::MultilingualModelSet;
using platform::ml::MLDictionaryFeatureProvider;
using platform::ml::MLModel;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;
using Manager = sonvex::StreamingNemotronMultilingualAsrManager;

constexpr std::int64_t windowFrames = 8;

const fs::path& folder() {
    static const fs::path path = [] {
        const fs::path root = fs::temp_directory_path() /
                              ("korvane-multilingual-speculative-bench-" + std::to_string(std::random_device{}()));
        korvane::tools::MultilingualSetOptions options;
        options.batchedFrames = windowFrames;
        MultilingualModelSet::writeFolder(
            root / "1120ms", 1120,
            {"metadata.json", "tokenizer.json", "encoder.mlmodelc", "decoder.mlmodelc", "joint.mlmodelc",
             "decoder_joint_noencproj.mlmodelc", "joint_noencproj_batched.mlmodelc"},
            options);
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

struct EncodedChunk {
    std::shared_ptr<MLMultiArray> encoded, projection;
};

std::shared_ptr<MLMultiArray> int32Array(std::vector<std::int64_t> shape, std::int32_t value) {
    auto array = MLMultiArray::make(std::move(shape), MLMultiArrayDataType::int32);
    array->setValue(0, value);
    return array;
}

std::shared_ptr<MLMultiArray> outputOf(const platform::ml::MLFeatureProvider& outputs, const std::string& name) {
    const auto value = outputs.featureValue(name);
    if (!value || !value->multiArrayValue()) throw std::runtime_error("the encoder gave no \"" + name + "\"");
    return value->multiArrayValue();
}

// The encoder output of the stream's second chunk: silence, then one burst
// from frame 15 on, heard at frame 16 (the chunk's frame 2), or silence
// throughout. The encoder runs on both chunks from fresh caches, as a
// stream does.
EncodedChunk encodeChunk(bool withToken) {
    korvane::tone::ToneSpeechOptions options;
    options.leadingSilence = 15 * 0.08;
    const auto utterance = korvane::tone::ToneSynthesiser::speakSlots({MultilingualModelSet::slotOf(1)}, options);
    const auto config = sonvex::NemotronStreamingConfig::from(folder() / "metadata.json");
    const auto encoder = MLModel::load(folder() / "encoder.mlmodelc");
    const auto mel = sonvex::NemotronMelExtractor::make(config.melFeatures);
    auto states = sonvex::NemotronChunkDecoding::freshStates(config);
    std::vector<float> samples = utterance.samples;
    if (!withToken) std::fill(samples.begin(), samples.end(), 0.0f);
    samples.resize(static_cast<std::size_t>(2 * config.chunkSamples()), 0.0f);
    EncodedChunk result;
    for (std::int64_t index = 0; index < 2; ++index) {
        const auto chunkMel = mel.extract(std::span<const float>(samples).subspan(
            static_cast<std::size_t>(index * config.chunkSamples()), static_cast<std::size_t>(config.chunkSamples())));
        const auto outputs = encoder->prediction(MLDictionaryFeatureProvider(
            {{"mel", sonvex::NemotronChunkDecoding::buildEncoderMel(*chunkMel, states.melCache.get(), config)},
             {"mel_length", int32Array({1}, static_cast<std::int32_t>(config.totalMelFrames))},
             {"cache_channel", states.cacheChannel},
             {"cache_time", states.cacheTime},
             {"cache_len", states.cacheLen},
             {"prompt_id", int32Array({1}, 0)}}));
        states.melCache = sonvex::NemotronChunkDecoding::melCacheTail(*chunkMel, config);
        states.cacheChannel = outputOf(*outputs, "cache_channel_out");
        states.cacheTime = outputOf(*outputs, "cache_time_out");
        states.cacheLen = outputOf(*outputs, "cache_len_out");
        result = {outputOf(*outputs, "encoded"), outputOf(*outputs, "encoder_proj")};
    }
    return result;
}

const EncodedChunk& chunk(bool withToken) {
    static const EncodedChunk blank = encodeChunk(false);
    static const EncodedChunk spoken = encodeChunk(true);
    return withToken ? spoken : blank;
}

// A recogniser on the folder, its stream fresh before every decode.
template <class Decode>
void decodeChunk(benchmark::State& state, Decode&& decode) {
    sonvex::AppLogger::setMinimumLevel(sonvex::AppLogger::Level::warning);
    Manager manager(cpuOnly());
    manager.loadModels(folder());
    const bool withToken = state.range(0) != 0;
    const auto& encoded = chunk(withToken);
    std::int64_t calls = 0;
    for (auto _ : state) {
        state.PauseTiming();
        manager.reset();
        platform::ml::MLPredictionTally tally;
        state.ResumeTiming();
        decode(manager, encoded);
        state.PauseTiming();
        calls = tally.total();
        state.ResumeTiming();
    }
    if (manager.accumulatedTokenIds() != (withToken ? std::vector<std::int64_t>{1} : std::vector<std::int64_t>{}))
        state.SkipWithError("the chunk was not read as spoken");
    state.counters["model_calls"] = static_cast<double>(calls);
}

void speculativeScan(benchmark::State& state) {
    decodeChunk(state, [](Manager& manager, const auto& encoded) {
        manager.decodeEncoderOutput(encoded.encoded, encoded.projection, true);
    });
}

void greedyB3B1(benchmark::State& state) {
    decodeChunk(state, [](Manager& manager, const auto& encoded) {
        manager.decodeEncoderOutput(encoded.encoded, encoded.projection);
    });
}

struct BareInputs {
    std::shared_ptr<MLModel> decoder, batched, fused;
    MLDictionaryFeatureProvider::Dictionary state;
    std::shared_ptr<MLMultiArray> window, decoderStep, projectionStep;
};

BareInputs bareInputs() {
    sonvex::AppLogger::setMinimumLevel(sonvex::AppLogger::Level::warning);
    platform::ml::MLModelConfiguration configuration;
    configuration.setComputeUnits(platform::ml::MLComputeUnits::cpuOnly);
    BareInputs inputs;
    inputs.decoder = MLModel::load(folder() / "decoder.mlmodelc", configuration);
    inputs.batched = MLModel::load(folder() / "joint_noencproj_batched.mlmodelc", configuration);
    inputs.fused = MLModel::load(folder() / "decoder_joint_noencproj.mlmodelc", configuration);
    inputs.state = {{"token", int32Array({1, 1}, MultilingualModelSet::blankId)},
                    {"token_length", int32Array({1}, 1)},
                    {"h_in", MLMultiArray::make({2, 1, 640}, MLMultiArrayDataType::float32)},
                    {"c_in", MLMultiArray::make({2, 1, 640}, MLMultiArrayDataType::float32)}};
    inputs.window = MLMultiArray::make({1, windowFrames, 640}, MLMultiArrayDataType::float32);
    inputs.decoderStep = MLMultiArray::make({1, 640, 1}, MLMultiArrayDataType::float32);
    inputs.projectionStep = MLMultiArray::make({1, 1, 640}, MLMultiArrayDataType::float32);
    return inputs;
}

// Three windows (frames 0-7, 3-10, 11-13) and one drain step at the hit, or
// two windows (0-7, 8-13).
void speculativePredictions(benchmark::State& state) {
    const BareInputs inputs = bareInputs();
    const MLDictionaryFeatureProvider decoderInputs(inputs.state);
    const MLDictionaryFeatureProvider batchedInputs({{"encoder_proj", inputs.window}, {"decoder", inputs.decoderStep}});
    auto fused = inputs.state;
    fused.emplace("encoder_proj", inputs.projectionStep);
    const MLDictionaryFeatureProvider fusedInputs(std::move(fused));
    const int windows = state.range(0) != 0 ? 3 : 2;
    const int drainSteps = state.range(0) != 0 ? 1 : 0;
    for (auto _ : state) {
        for (int window = 0; window < windows; ++window) {
            benchmark::DoNotOptimize(inputs.decoder->prediction(decoderInputs));
            benchmark::DoNotOptimize(inputs.batched->prediction(batchedInputs));
        }
        for (int step = 0; step < drainSteps; ++step) benchmark::DoNotOptimize(inputs.fused->prediction(fusedInputs));
    }
    state.counters["model_calls"] = windows * 2 + drainSteps;
}

// One fused step per frame, and one more at the frame that gives a token.
void greedyPredictions(benchmark::State& state) {
    const BareInputs inputs = bareInputs();
    auto fused = inputs.state;
    fused.emplace("encoder_proj", inputs.projectionStep);
    const MLDictionaryFeatureProvider fusedInputs(std::move(fused));
    const int steps = state.range(0) != 0 ? 15 : 14;
    for (auto _ : state) {
        for (int step = 0; step < steps; ++step) benchmark::DoNotOptimize(inputs.fused->prediction(fusedInputs));
    }
    state.counters["model_calls"] = steps;
}

// One call of each model on its own: the batched joint over a window of K
// frames beside one fused B3+B1 step and one prediction-network step.
void batchedJointCall(benchmark::State& state) {
    const BareInputs inputs = bareInputs();
    const MLDictionaryFeatureProvider batchedInputs({{"encoder_proj", inputs.window}, {"decoder", inputs.decoderStep}});
    for (auto _ : state) benchmark::DoNotOptimize(inputs.batched->prediction(batchedInputs));
}

void fusedCall(benchmark::State& state) {
    const BareInputs inputs = bareInputs();
    auto fused = inputs.state;
    fused.emplace("encoder_proj", inputs.projectionStep);
    const MLDictionaryFeatureProvider fusedInputs(std::move(fused));
    for (auto _ : state) benchmark::DoNotOptimize(inputs.fused->prediction(fusedInputs));
}

void decoderCall(benchmark::State& state) {
    const BareInputs inputs = bareInputs();
    const MLDictionaryFeatureProvider decoderInputs(inputs.state);
    for (auto _ : state) benchmark::DoNotOptimize(inputs.decoder->prediction(decoderInputs));
}

}  // namespace

BENCHMARK(speculativeScan)->Name("speculative_scan")->ArgName("tokens")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(greedyB3B1)->Name("greedy_b3b1")->ArgName("tokens")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(speculativePredictions)
    ->Name("speculative_scan_predictions")
    ->ArgName("tokens")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(greedyPredictions)
    ->Name("greedy_b3b1_predictions")
    ->ArgName("tokens")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond);

BENCHMARK(batchedJointCall)->Name("batched_joint_call")->Unit(benchmark::kMicrosecond);
BENCHMARK(fusedCall)->Name("fused_b3b1_call")->Unit(benchmark::kMicrosecond);
BENCHMARK(decoderCall)->Name("decoder_call")->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
