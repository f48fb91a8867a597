// One 35 s Cohere window of the tone set (22 spoken tokens, so 32 decoder
// steps: the whole 32-slot cache), split into its parts: the mel front end,
// the encoder call, the greedy decode, and beside it the bare decoder
// predictions the decode makes (the same count, on inputs built once). The
// decode minus the bare predictions is the host's work per step: cache
// hand-over, mask and id writes, reading the logits, the penalty, the ban
// and the arg-max; it should stay under a tenth of a step's prediction. The
// logit rules are also timed on their own over the full vocabulary.
// `transcribe` is also timed on that window followed by 1, 5 and 20 more
// minutes of the same speech, of which it reads only the first 35 s:
// "mel_checksum" folds the bits of the whole input's mel matrix, to be
// compared between builds.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <vector>

#include "Platform/ML/Builder/GraphBuilder.hpp"
#include "Platform/ML/MLFeatureProvider.hpp"
#include "Platform/ML/MLModel.hpp"
#include "SonvexAudio/Core/Catalogue/Repo.hpp"
#include "SonvexAudio/OtherRecognition/CoherePipeline.hpp"
#include "Tools/CohereModels/CohereModelSet.hpp"
#include "Tools/ToneSpeech/ToneSynthesiser.hpp"

namespace {

using korvane::tools::CohereModelSet;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;
using sonvex::CoherePipeline;
using sonvex::CohereAsrConfig::Language;

const CoherePipeline::LoadedModels& models() {
    static const auto loaded = [] {
        const auto folder = std::filesystem::path(KORVANE_COHERE_MODELS_ROOT) /
                            sonvex::folderName(sonvex::Repo::cohereTranscribeCoreml);
        return CoherePipeline::loadModels(folder, folder, folder, CoherePipeline::DecoderVariant::v3);
    }();
    return loaded;
}

// 35 s holding 22 tokens in words of two, one every 1.5 s.
const std::vector<float>& window() {
    static const std::vector<float> samples = [] {
        std::vector<float> audio(static_cast<std::size_t>(sonvex::CohereAsrConfig::maxSamples), 0.0f);
        std::mt19937 random(17);
        korvane::tone::ToneSpeechOptions options;
        options.leadingSilence = 0;
        options.trailingSilence = 0;
        const auto& slots = CohereModelSet::slots();
        for (int word = 0; word < 11; ++word) {
            const auto speech = korvane::tone::ToneSynthesiser::speakSlots(
                                    {slots[random() % slots.size()], slots[random() % slots.size()]}, options)
                                    .samples;
            std::copy(speech.begin(), speech.end(), audio.begin() + 16000 + word * 48000);
        }
        return audio;
    }();
    return samples;
}

sonvex::CohereMelSpectrogram& frontEnd() {
    static sonvex::CohereMelSpectrogram mel(CohereModelSet::melConfig());
    return mel;
}

sonvex::CohereMelSpectrogram::Fitted fittedMel() {
    auto computed = frontEnd().compute(window());
    return sonvex::CohereMelSpectrogram::padOrTruncate(std::move(computed.mel), computed.validFrames, 3500);
}

const CoherePipeline::EncoderOutput& encoded() {
    static const auto output = [] {
        const auto fitted = fittedMel();
        return CoherePipeline::runEncoder(fitted.mel, fitted.featureLength, *models().encoder);
    }();
    return output;
}

CoherePipeline::DecodeResult decode() {
    const auto& loaded = models();
    return CoherePipeline::greedyDecode(encoded().hiddenStates, encoded().validEncoderFrames, Language::english, 23,
                                        *loaded.decoder, loaded.cacheLength, loaded.cacheDataType, 3, 1.2f, true);
}

void BM_CohereMelFrontEnd(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(fittedMel());
}
BENCHMARK(BM_CohereMelFrontEnd)->Unit(benchmark::kMillisecond);

// The window followed by `minutes` minutes made of it again.
std::vector<float> longInput(int minutes) {
    std::vector<float> audio = window();
    const std::size_t extra = static_cast<std::size_t>(minutes) * 60 * 16000;
    while (audio.size() < window().size() + extra) {
        const std::size_t count = std::min(window().size(), window().size() + extra - audio.size());
        audio.insert(audio.end(), window().begin(), window().begin() + static_cast<std::ptrdiff_t>(count));
    }
    return audio;
}

void BM_CohereTranscribeLongInput(benchmark::State& state) {
    const auto audio = longInput(static_cast<int>(state.range(0)));
    CoherePipeline pipeline(std::make_unique<sonvex::CohereMelSpectrogram>(CohereModelSet::melConfig()));
    std::size_t tokens = 0;
    for (auto _ : state) {
        tokens = pipeline.transcribe(audio, models(), Language::english, std::nullopt, 1.0f, 0).tokenIds.size();
    }
    const auto whole = frontEnd().compute(audio);
    std::uint64_t hash = 1469598103934665603ull;
    for (std::size_t m = 0; m < whole.mel.rows(); ++m) {
        for (const float value : whole.mel.row(m)) {
            std::uint32_t bits = 0;
            std::memcpy(&bits, &value, sizeof bits);
            hash = (hash ^ bits) * 1099511628211ull;
        }
    }
    hash = (hash ^ static_cast<std::uint64_t>(whole.validFrames)) * 1099511628211ull;
    state.counters["tokens"] = static_cast<double>(tokens);
    state.counters["mel_checksum"] = static_cast<double>(hash >> 12);
}
BENCHMARK(BM_CohereTranscribeLongInput)
    ->Arg(0)
    ->Arg(1)
    ->Arg(5)
    ->Arg(20)
    ->ArgName("extra_minutes")
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime();

void BM_CohereEncoderCall(benchmark::State& state) {
    const auto fitted = fittedMel();
    for (auto _ : state) {
        benchmark::DoNotOptimize(CoherePipeline::runEncoder(fitted.mel, fitted.featureLength, *models().encoder));
    }
}
BENCHMARK(BM_CohereEncoderCall)->Unit(benchmark::kMillisecond);

void BM_CohereGreedyDecode(benchmark::State& state) {
    std::size_t tokens = 0;
    for (auto _ : state) tokens = decode().tokenIds.size();
    // Prompt steps, one per token and the end-of-sequence step.
    state.counters["steps"] = static_cast<double>(sonvex::CohereAsrConfig::promptLength + tokens);
    state.counters["tokens"] = static_cast<double>(tokens);
}
BENCHMARK(BM_CohereGreedyDecode)->Unit(benchmark::kMillisecond);

// `steps` predictions on one set of inputs built beforehand (the model's work
// does not depend on the values).
void barePredictions(benchmark::State& state, const platform::ml::MLModel& decoder, std::size_t steps) {
    const auto& loaded = models();
    platform::ml::MLDictionaryFeatureProvider::Dictionary inputs;
    for (int layer = 0; layer < 8; ++layer) {
        for (const char* kind : {"k", "v"}) {
            inputs[std::string(kind) + "_cache_" + std::to_string(layer)] =
                MLMultiArray::make({1, 8, loaded.cacheLength, 128}, loaded.cacheDataType);
        }
    }
    inputs["input_id"] = MLMultiArray::make({1, 1}, MLMultiArrayDataType::int32);
    inputs["position_id"] = MLMultiArray::make({1, 1}, MLMultiArrayDataType::int32);
    inputs["attention_mask"] = MLMultiArray::make({1, 1, 1, loaded.cacheLength}, loaded.cacheDataType);
    inputs["cross_attention_mask"] = MLMultiArray::make({1, 1, 1, 438}, loaded.cacheDataType);
    inputs["encoder_hidden_states"] = encoded().hiddenStates;
    const platform::ml::MLDictionaryFeatureProvider provider(inputs);
    for (auto _ : state) {
        for (std::size_t step = 0; step < steps; ++step) benchmark::DoNotOptimize(decoder.prediction(provider));
    }
    state.counters["steps"] = static_cast<double>(steps);
}

void BM_CohereBareDecoderPredictions(benchmark::State& state) {
    barePredictions(state, *models().decoder, sonvex::CohereAsrConfig::promptLength + decode().tokenIds.size());
}
BENCHMARK(BM_CohereBareDecoderPredictions)->Unit(benchmark::kMillisecond);

// A decoder of the same contract that does nothing: its caches come back as
// they went in and one word always wins. A window with it runs all 32 steps;
// its decode minus its bare predictions is the host's own work (with the
// penalty; the ban on its own is in BM_CohereLogitRules, since a repeated
// word would end this decode early).
const platform::ml::MLModel& nullDecoder() {
    static const auto model = [] {
        platform::ml::GraphBuilder graph;
        const auto f16 = MLMultiArrayDataType::float16;
        const auto id = graph.addInput("input_id", MLMultiArrayDataType::int32, {1, 1});
        graph.addInput("position_id", MLMultiArrayDataType::int32, {1, 1});
        graph.addInput("encoder_hidden_states", f16, {1, 438, 1280});
        graph.addInput("cross_attention_mask", f16, {1, 1, 1, 438});
        graph.addInput("attention_mask", f16, {1, 1, 1, 32});
        for (int layer = 0; layer < 8; ++layer) {
            for (const char* kind : {"k", "v"}) {
                const std::string name = std::string(kind) + "_cache_" + std::to_string(layer);
                graph.addOutput(name + "_out", graph.identity(graph.addInput(name, f16, {1, 8, 32, 128})));
            }
        }
        std::vector<float> logits(16384, 0.0f);
        logits[1000] = 1.0f;
        graph.addOutput("logits",
                        graph.add(graph.addConstant("logits", {1, 1, 16384}, logits),
                                  graph.mul(graph.cast(id, MLMultiArrayDataType::float32), graph.scalar(0.0f))));
        return graph.makeModel();
    }();
    return *model;
}

void BM_CohereGreedyDecodeNullDecoder(benchmark::State& state) {
    const auto& loaded = models();
    std::size_t tokens = 0;
    for (auto _ : state) {
        tokens =
            CoherePipeline::greedyDecode(encoded().hiddenStates, encoded().validEncoderFrames, Language::english, 23,
                                         nullDecoder(), loaded.cacheLength, loaded.cacheDataType, 0, 1.2f, true)
                .tokenIds.size();
    }
    state.counters["steps"] = static_cast<double>(sonvex::CohereAsrConfig::promptLength - 1 + tokens);
}
BENCHMARK(BM_CohereGreedyDecodeNullDecoder)->Unit(benchmark::kMicrosecond);

void BM_CohereBareNullDecoderPredictions(benchmark::State& state) { barePredictions(state, nullDecoder(), 32); }
BENCHMARK(BM_CohereBareNullDecoderPredictions)->Unit(benchmark::kMicrosecond);

// The logit rules of one step over the whole vocabulary, 30 ids of history.
void BM_CohereLogitRules(benchmark::State& state) {
    std::mt19937 random(3);
    std::vector<float> logits(16384);
    for (float& value : logits) value = static_cast<float>(random() % 1000) / 100.0f;
    std::vector<std::int32_t> history;
    for (int i = 0; i < 30; ++i) history.push_back(static_cast<std::int32_t>(1000 + random() % 40));
    std::vector<float> scores;
    for (auto _ : state) {
        scores = logits;
        CoherePipeline::applyRepetitionPenalty(scores, history, 1.2f);
        CoherePipeline::applyNoRepeatNgram(scores, history, 3);
        benchmark::DoNotOptimize(CoherePipeline::argmax(scores));
    }
}
BENCHMARK(BM_CohereLogitRules)->Unit(benchmark::kMicrosecond);

}  // namespace
