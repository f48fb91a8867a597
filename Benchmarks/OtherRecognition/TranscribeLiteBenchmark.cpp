// The Nemotron 3.5 Zaruzuvozu Dare recogniser on 10 minutes of tone speech
// (15 encoder and 15 CTC-head windows):
//   - Transcribe: the whole call;
//   - BarePredictions: only the 30 model predictions, on inputs made before;
//   - HostStages: the whole call on stand-in models that answer at once
//     (mel, normalisation, window copies, stitching, collapse and words);
//   - StandInPredictions: the stand-ins' own 30 predictions, which
//     HostStages includes;
//   - CoreMel: the core mel extractor alone on the same audio, with the
//     set's tables. The host stages should stay within 1.5 times this;
//   - Diarizer: the Nemotron 3 diarizer's model load and diarization;
//   - WithSpeakers: the attributed call, which should take about the slower
//     of Transcribe and Diarizer, not their sum.
// The CPU column is the whole process's, so that it also counts the
// diarizer's task in WithSpeakers; pinned to one core, it is what the call
// costs without the time other programs take from that core.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "Platform/ML/Builder/GraphBuilder.hpp"
#include "Platform/ML/MLFeatureProvider.hpp"
#include "Platform/ML/MLModel.hpp"
#include "Platform/ML/MLMultiArray.hpp"
#include "SonvexAudio/Core/Audio/AudioMelSpectrogram.hpp"
#include "SonvexAudio/Core/Catalogue/Repo.hpp"
#include "SonvexAudio/Hub/ModelHub.hpp"
#include "SonvexAudio/NeuralDiarization/Nemotron3Diarizer.hpp"
#include "SonvexAudio/NeuralDiarization/Nemotron3Models.hpp"
#include "SonvexAudio/OtherRecognition/NemotronTranscribeLiteManager.hpp"
#include "Tools/NemotronTranscribeLiteModels/NemotronTranscribeLiteModelSet.hpp"
#include "Tools/ToneSpeech/ToneSynthesiser.hpp"

namespace {

namespace fs = std::filesystem;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;
using sonvex::NemotronTranscribeLiteManager;
using sonvex::NemotronTranscribeLiteModels;
constexpr auto cpu = platform::ml::MLComputeUnits::cpuOnly;
constexpr double seconds = 600.0;

const std::vector<float>& tenMinutes() {
    static const std::vector<float> samples = [] {
        const std::vector<std::string> sentence = {"\u2581he", "llo",   "\u2581wor", "ld",       "s",   "\u2581a", "b",
                                                   "b",        "<ctl>", "\u2581a",   "\u2581he", "llo", "llo"};
        std::vector<std::string> pieces;
        for (int repeat = 0; repeat < 130; ++repeat) pieces.insert(pieces.end(), sentence.begin(), sentence.end());
        korvane::tone::ToneSpeechOptions options;
        options.wordPause = 0.24;
        options.totalSamples = static_cast<std::int64_t>(seconds * 16000);
        return korvane::tone::ToneSynthesiser::speakPieces(korvane::tools::NemotronTranscribeLiteModelSet::tokens(),
                                                           pieces, options)
            .samples;
    }();
    return samples;
}

const NemotronTranscribeLiteModels& models() {
    static const auto loaded = NemotronTranscribeLiteModels::load(
        fs::path(KORVANE_TRANSCRIBE_LITE_MODELS_ROOT) / folderName(sonvex::Repo::nemotron35TranscribeLite), cpu);
    return loaded;
}

// The diarizer's models come from a cache made once under a scratch
// Application Support folder, the hub kept offline.
void prepareDiarizerCache() {
    static const bool prepared = [] {
        const fs::path data =
            fs::temp_directory_path() / ("korvane-transcribe-lite-bench-" + std::to_string(::getpid()));
        const fs::path root = data / "SonvexAudio" / "Models";
        fs::create_directories(root);
        const auto name = folderName(sonvex::Repo::nemotron3Diarization);
        fs::copy(fs::path(KORVANE_NEMOTRON3_MODELS_ROOT) / name, root / name, fs::copy_options::recursive);
        ::setenv("XDG_DATA_HOME", data.c_str(), 1);
        sonvex::ModelHub::setOfflineMode(true);
        std::atexit([] {
            std::error_code ignored;
            fs::remove_all(fs::temp_directory_path() / ("korvane-transcribe-lite-bench-" + std::to_string(::getpid())),
                           ignored);
        });
        return true;
    }();
    (void)prepared;
}

void reportAudio(benchmark::State& state) {
    state.counters["audio_s"] = seconds;
    state.counters["rtfx"] =
        benchmark::Counter(seconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_TranscribeLiteTranscribe(benchmark::State& state) {
    NemotronTranscribeLiteManager manager(models());
    const auto& audio = tenMinutes();
    for (auto _ : state) benchmark::DoNotOptimize(manager.transcribe(audio));
    reportAudio(state);
}
BENCHMARK(BM_TranscribeLiteTranscribe)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->MinTime(2.0);

// The 30 predictions a transcription of the ten minutes makes, on inputs of
// the right sizes made before (what the models compute does not depend on
// their values).
void barePredictions(benchmark::State& state, const platform::ml::MLModel& encoder,
                     const platform::ml::MLModel& ctcHead) {
    NemotronTranscribeLiteManager manager(models());
    const auto& audio = tenMinutes();
    const auto states = manager.runEncoder(audio);
    const std::int64_t melFrames = static_cast<std::int64_t>(audio.size()) / 160;
    const auto encoderWindows = NemotronTranscribeLiteManager::planWindows(melFrames, 4000, 400);
    const auto headWindows = NemotronTranscribeLiteManager::planWindows(states.frames, 500, 50);
    std::vector<platform::ml::MLDictionaryFeatureProvider> encoderInputs, headInputs;
    for (const auto& window : encoderWindows) {
        auto mel = MLMultiArray::make({1, 128, 4800}, MLMultiArrayDataType::float32);
        auto length = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
        length->data<std::int32_t>()[0] = static_cast<std::int32_t>((window.contextEnd - window.contextStart + 7) / 8);
        encoderInputs.emplace_back(
            platform::ml::MLDictionaryFeatureProvider::Dictionary{{"mel", mel}, {"enc_len", length}});
    }
    for (const auto& window : headWindows) {
        auto input = MLMultiArray::make({1, 1280, 600}, MLMultiArrayDataType::float32);
        auto length = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
        length->data<std::int32_t>()[0] = static_cast<std::int32_t>(window.contextEnd - window.contextStart);
        headInputs.emplace_back(
            platform::ml::MLDictionaryFeatureProvider::Dictionary{{"states", input}, {"enc_len", length}});
    }
    for (auto _ : state) {
        for (const auto& input : encoderInputs) benchmark::DoNotOptimize(encoder.prediction(input));
        for (const auto& input : headInputs) benchmark::DoNotOptimize(ctcHead.prediction(input));
    }
    reportAudio(state);
}

void BM_TranscribeLiteBarePredictions(benchmark::State& state) {
    barePredictions(state, *models().encoder, *models().ctcHead);
}
BENCHMARK(BM_TranscribeLiteBarePredictions)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->MinTime(2.0);

// A model that answers every prediction with zeros of the contract's output.
std::shared_ptr<platform::ml::MLModel> standIn(const std::string& input, std::vector<std::int64_t> inputShape,
                                               const std::string& output, std::vector<std::int64_t> outputShape,
                                               MLMultiArrayDataType outputType) {
    platform::ml::GraphBuilder graph;
    graph.addInput(input, MLMultiArrayDataType::float32, std::move(inputShape));
    graph.addInput("enc_len", MLMultiArrayDataType::int32, {1});
    std::size_t count = 1;
    for (const auto dimension : outputShape) count *= static_cast<std::size_t>(dimension);
    const auto values =
        outputType == MLMultiArrayDataType::int32
            ? graph.addIntConstant(output + "_values", outputShape, std::vector<std::int32_t>(count, 0))
            : graph.addConstant(output + "_values", outputShape, std::vector<float>(count, 0.0f), outputType);
    graph.addOutput(output, values, outputType);
    return graph.makeModel();
}

// The set with stand-ins for both models.
const NemotronTranscribeLiteModels& quickModels() {
    static const auto quick = [] {
        auto set = models();
        set.encoder = standIn("mel", {1, 128, 4800}, "states", {1, 1280, 600}, MLMultiArrayDataType::float16);
        set.ctcHead = standIn("states", {1, 1280, 600}, "token_ids", {1, 1200}, MLMultiArrayDataType::int32);
        return set;
    }();
    return quick;
}

void BM_TranscribeLiteHostStages(benchmark::State& state) {
    NemotronTranscribeLiteManager manager(quickModels());
    const auto& audio = tenMinutes();
    for (auto _ : state) benchmark::DoNotOptimize(manager.transcribe(audio));
    reportAudio(state);
}
BENCHMARK(BM_TranscribeLiteHostStages)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->MinTime(2.0);

// What the stand-ins themselves take inside HostStages: the host's own share
// is the difference.
void BM_TranscribeLiteStandInPredictions(benchmark::State& state) {
    barePredictions(state, *quickModels().encoder, *quickModels().ctcHead);
}
BENCHMARK(BM_TranscribeLiteStandInPredictions)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->MinTime(2.0);

void BM_TranscribeLiteCoreMel(benchmark::State& state) {
    sonvex::AudioMelSpectrogram::Settings settings;
    settings.window = models().melWindow;
    settings.filterbank = models().melFilterbank;
    sonvex::AudioMelSpectrogram mel(settings);
    const auto& audio = tenMinutes();
    const int frames = static_cast<int>(audio.size() / 160) + 1;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            mel.computeFlatTransposed(audio, 0.0f, sonvex::AudioMelSpectrogram::PaddingMode::center, frames));
    }
    reportAudio(state);
}
BENCHMARK(BM_TranscribeLiteCoreMel)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->MinTime(2.0);

void BM_TranscribeLiteDiarizer(benchmark::State& state) {
    prepareDiarizerCache();
    const auto& audio = tenMinutes();
    for (auto _ : state) {
        const auto& config = sonvex::Nemotron3Config::offline();
        sonvex::Nemotron3Diarizer diarizer(config,
                                           sonvex::Nemotron3Models::loadFromHuggingFace(config, std::nullopt, cpu));
        benchmark::DoNotOptimize(diarizer.processComplete(audio));
    }
    reportAudio(state);
}
BENCHMARK(BM_TranscribeLiteDiarizer)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->MinTime(2.0);

void BM_TranscribeLiteWithSpeakers(benchmark::State& state) {
    prepareDiarizerCache();
    NemotronTranscribeLiteManager manager(models());
    const auto& audio = tenMinutes();
    for (auto _ : state) benchmark::DoNotOptimize(manager.transcribeWithSpeakers(audio, cpu));
    reportAudio(state);
}
BENCHMARK(BM_TranscribeLiteWithSpeakers)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->MinTime(2.0);

}  // namespace
