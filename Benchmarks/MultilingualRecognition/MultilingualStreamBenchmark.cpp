// A minute of tone speech through the multilingual recogniser (single
// encoder, every decode model), streamed in 100 ms buffers or handed over
// whole, with the prefetch of the next chunk on and off and the
// speculative-blank path on and off. Only audio handed over whole holds a
// next chunk to prefetch: live 100 ms buffers decode each chunk as soon as
// it is complete. "ms_per_audio_s" is the wall time per second of audio (the
// prefetch runs on a second thread, so processor time would count it
// twice); "ms_per_chunk" the same per chunk. Beside them, the same kinds of
// model predictions run bare on the same audio (their inputs made
// beforehand): the mel front end and the encoder over every chunk (the
// stage that the prefetch moves to a second thread), the greedy decode's fused
// argmax step over every encoder frame, and the speculative scan's decoder
// and batched joint over every window of K frames. With the prefetch, a
// chunk should cost close to the larger of its encode and its decode rather
// than their sum. The English Nemotron recogniser's real-time factor on the
// same audio is the peer.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>

#include <unistd.h>

#include "Benchmarks/StreamingRecognition/RecordedPredictions.hpp"
#include "Platform/ML/MLFeatureProvider.hpp"
#include "Platform/ML/MLModel.hpp"
#include "Platform/ML/MLMultiArray.hpp"
#include "Platform/Media/PCMBuffer.hpp"
#include "SonvexAudio/Core/Catalogue/Repo.hpp"
#include "SonvexAudio/MultilingualRecognition/StreamingNemotronMultilingualAsrManager.hpp"
#include "SonvexAudio/StreamingRecognition/NemotronMelExtractor.hpp"
#include "SonvexAudio/StreamingRecognition/NemotronStreamingConfig.hpp"
#include "SonvexAudio/StreamingRecognition/StreamingModelArrays.hpp"
#include "SonvexAudio/StreamingRecognition/StreamingNemotronAsrManager.hpp"
#include "Tools/MultilingualModels/MultilingualModelSet.hpp"
#include "Tools/StreamingModels/StreamingModelSet.hpp"
#include "Tools/ToneSpeech/ToneSynthesiser.hpp"

namespace {

namespace fs = std::filesystem;
using korvane::tools::MultilingualModelSet;
using platform::ml::MLDictionaryFeatureProvider;
using platform::ml::MLModel;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;
using Recording = korvane::bench::RecordedPredictions;
using korvane::bench::int32Array;

constexpr double audioSeconds = 60.0;
constexpr int chunkMs = 1120;

// The set's folder, written once per run under the temporary directory.
const fs::path& folder() {
    static const fs::path path = [] {
        const fs::path where = fs::temp_directory_path() / ("korvane-multilingual-bench-" + std::to_string(::getpid()));
        std::vector<std::string> items{"metadata.json", "tokenizer.json", "encoder.mlmodelc"};
        for (const std::string& model : MultilingualModelSet::decodeModels()) items.push_back(model + ".mlmodelc");
        MultilingualModelSet::writeFolder(where, chunkMs, items);
        static const struct Removal {
            fs::path folder;
            ~Removal() {
                std::error_code ignored;
                fs::remove_all(folder, ignored);
            }
        } removal{where};
        return where;
    }();
    return path;
}

// A minute of words of script tokens with short pauses.
const std::vector<float>& speech() {
    static const std::vector<float> samples = [] {
        std::mt19937_64 random(60);
        const auto slots = MultilingualModelSet::scriptSlots();
        std::vector<std::vector<int>> words;
        for (int word = 0; word < 60; ++word) {
            std::vector<int> pieces;
            for (int piece = 0; piece < 1 + static_cast<int>(random() % 3); ++piece)
                pieces.push_back(slots[random() % slots.size()]);
            words.push_back(pieces);
        }
        korvane::tone::ToneSpeechOptions options;
        options.wordPause = 0.3;
        options.startOffset = 217;
        options.totalSamples = static_cast<std::int64_t>(audioSeconds * 16000);
        return korvane::tone::ToneSynthesiser::speakWords(words, options).samples;
    }();
    return samples;
}

void setSwitch(const char* name, bool present, const char* value) {
    if (present) {
        ::setenv(name, value, 1);
    } else {
        ::unsetenv(name);
    }
}

double seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

void report(benchmark::State& state, double total, std::int64_t chunks) {
    const auto runs = static_cast<double>(state.iterations());
    state.counters["ms_per_audio_s"] = total / runs / audioSeconds * 1000.0;
    state.counters["ms_per_chunk"] = total / runs / static_cast<double>(chunks) * 1000.0;
}

std::int64_t chunkCount() {
    const std::int64_t chunk = static_cast<std::int64_t>(chunkMs) * 16;
    return (static_cast<std::int64_t>(speech().size()) + chunk - 1) / chunk;
}

// args: prefetch (1 on), speculative path (1 on), audio handed over whole
// (1) or in 100 ms buffers (0).
void BM_MultilingualStream(benchmark::State& state) {
    setSwitch("SONVEXAUDIO_DISABLE_TRIPLE_STAGE", state.range(0) == 0, "1");
    setSwitch("SONVEXAUDIO_ENABLE_SMART_SPECULATIVE", state.range(1) == 0, "0");
    sonvex::StreamingNemotronMultilingualAsrManager manager(nullptr);
    manager.loadModels(folder());
    const auto& samples = speech();
    const std::size_t block = state.range(2) == 1 ? samples.size() : 1600;
    double total = 0;
    for (auto _ : state) {
        manager.reset();
        const auto start = std::chrono::steady_clock::now();
        for (std::size_t at = 0; at < samples.size(); at += block)
            manager.process(std::span(samples).subspan(at, std::min(block, samples.size() - at)));
        benchmark::DoNotOptimize(manager.finish());
        total += seconds(start);
    }
    report(state, total, chunkCount());
    ::unsetenv("SONVEXAUDIO_DISABLE_TRIPLE_STAGE");
    ::unsetenv("SONVEXAUDIO_ENABLE_SMART_SPECULATIVE");
}
BENCHMARK(BM_MultilingualStream)
    ->ArgNames({"prefetch", "speculative", "whole"})
    ->Args({1, 1, 1})
    ->Args({0, 1, 1})
    ->Args({1, 0, 1})
    ->Args({0, 0, 1})
    ->Args({1, 1, 0})
    ->Args({0, 1, 0})
    ->Args({1, 0, 0})
    ->Args({0, 0, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

// The bare predictions of one minute: what the recogniser asks of the
// models, made the plain way from fresh caches.
struct BarePredictions {
    Recording encoder, greedy, speculative;
    // The audio padded to whole chunks, and the mel channel count, for the
    // mel front end run bare.
    std::vector<float> samples;
    std::size_t chunkSamples = 0;
    std::int64_t melFeatures = 0;
};

const BarePredictions& bare() {
    static const BarePredictions predictions = [] {
        BarePredictions made;
        const auto config = sonvex::NemotronMultilingualStreamingConfig::from(folder() / "metadata.json");
        const auto encoder = MLModel::load(folder() / "encoder.mlmodelc");
        const auto argmax = MLModel::load(folder() / "decoder_joint_argmax.mlmodelc");
        const auto decoder = MLModel::load(folder() / "decoder.mlmodelc");
        const auto batched = MLModel::load(folder() / "joint_noencproj_batched.mlmodelc");
        const std::int64_t window =
            batched->modelDescription().inputDescriptionsByName.at("encoder_proj").multiArrayConstraint->shape[1];
        const auto extractor = sonvex::NemotronMelExtractor::make(config.melFeatures);
        std::shared_ptr<MLMultiArray> channel =
            MLMultiArray::make(config.cacheChannelShape, MLMultiArrayDataType::float32);
        std::shared_ptr<MLMultiArray> time = MLMultiArray::make(config.cacheTimeShape, MLMultiArrayDataType::float32);
        std::shared_ptr<MLMultiArray> length = int32Array({1}, 1);
        std::shared_ptr<MLMultiArray> melCache;
        const auto h =
            MLMultiArray::make({config.decoderLayers, 1, config.decoderHidden}, MLMultiArrayDataType::float32);
        const auto c =
            MLMultiArray::make({config.decoderLayers, 1, config.decoderHidden}, MLMultiArrayDataType::float32);
        std::vector<float> samples = speech();
        const auto chunk = static_cast<std::size_t>(config.chunkSamples());
        samples.resize((samples.size() + chunk - 1) / chunk * chunk, 0.0f);
        made.samples = samples;
        made.chunkSamples = chunk;
        made.melFeatures = config.melFeatures;
        for (std::size_t at = 0; at < samples.size(); at += chunk) {
            const auto mel = extractor.extract(std::span(samples).subspan(at, chunk));
            const auto input = sonvex::StreamingNemotronMultilingualAsrManager::makeMelInput(
                melCache.get(), *mel, config.totalMelFrames, config.melFeatures, config.preEncodeCache);
            const auto output = made.encoder.predict(encoder, {{"mel", input},
                                                               {"mel_length", int32Array({1}, config.totalMelFrames)},
                                                               {"cache_channel", channel},
                                                               {"cache_time", time},
                                                               {"cache_len", length},
                                                               {"prompt_id", int32Array({1}, 0)}});
            channel = output->featureValue("cache_channel_out")->multiArrayValue();
            time = output->featureValue("cache_time_out")->multiArrayValue();
            length = output->featureValue("cache_len_out")->multiArrayValue();
            melCache = sonvex::StreamingNemotronMultilingualAsrManager::makeMelCacheTail(*mel, config.melFeatures,
                                                                                         config.preEncodeCache);
            const auto encoded = output->featureValue("encoded")->multiArrayValue();
            const std::int64_t frames = encoded->shape()[2];
            for (std::int64_t t = 0; t < frames; ++t) {
                const auto step = sonvex::StreamingModelArrays::frameColumn(*encoded, t, "encoded");
                made.greedy.predict(argmax, {{"token", int32Array({1, 1}, config.blankIdx)},
                                             {"token_length", int32Array({1}, 1)},
                                             {"h_in", h},
                                             {"c_in", c},
                                             {"encoder", step}});
            }
            for (std::int64_t t = 0; t < frames; t += window) {
                const auto decoded = made.speculative.predict(decoder, {{"token", int32Array({1, 1}, config.blankIdx)},
                                                                        {"token_length", int32Array({1}, 1)},
                                                                        {"h_in", h},
                                                                        {"c_in", c}});
                made.speculative.predict(
                    batched, {{"encoder_proj", MLMultiArray::make({1, window, MultilingualModelSet::projectionWidth},
                                                                  MLMultiArrayDataType::float32)},
                              {"decoder", decoded->featureValue("decoder_out")->multiArrayValue()}});
            }
        }
        return made;
    }();
    return predictions;
}

// arg: 0 encoder, 1 greedy decode steps, 2 speculative windows.
void BM_MultilingualBarePredictions(benchmark::State& state) {
    const BarePredictions& predictions = bare();
    const Recording& recording = state.range(0) == 0   ? predictions.encoder
                                 : state.range(0) == 1 ? predictions.greedy
                                                       : predictions.speculative;
    double total = 0;
    for (auto _ : state) total += recording.replaySeconds();
    report(state, total, chunkCount());
}
BENCHMARK(BM_MultilingualBarePredictions)
    ->ArgName("stage")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

// The mel front end over every chunk, the other half of the encoder stage.
void BM_MultilingualBareMel(benchmark::State& state) {
    const BarePredictions& predictions = bare();
    const auto extractor = sonvex::NemotronMelExtractor::make(predictions.melFeatures);
    const std::span<const float> samples(predictions.samples);
    double total = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        for (std::size_t at = 0; at < samples.size(); at += predictions.chunkSamples)
            benchmark::DoNotOptimize(extractor.extract(samples.subspan(at, predictions.chunkSamples)));
        total += seconds(start);
    }
    report(state, total, chunkCount());
}
BENCHMARK(BM_MultilingualBareMel)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The peer: the English Nemotron recogniser at 1120 ms on the same audio.
void BM_EnglishNemotronPeer(benchmark::State& state) {
    sonvex::StreamingNemotronAsrManager manager;
    manager.loadModels(fs::path(KORVANE_STREAMING_MODELS_ROOT) /
                       sonvex::folderName(sonvex::repo(sonvex::NemotronChunkSize::ms1120)));
    const auto& samples = speech();
    double total = 0;
    for (auto _ : state) {
        manager.reset();
        const auto start = std::chrono::steady_clock::now();
        for (std::size_t at = 0; at < samples.size(); at += 1600) {
            manager.appendAudio(platform::PCMBuffer::mono(
                std::span(samples).subspan(at, std::min<std::size_t>(1600, samples.size() - at)), 16000.0));
            manager.processBufferedAudio();
        }
        benchmark::DoNotOptimize(manager.finish());
        total += seconds(start);
    }
    report(state, total, chunkCount());
}
BENCHMARK(BM_EnglishNemotronPeer)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
