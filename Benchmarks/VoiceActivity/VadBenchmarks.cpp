// Ten minutes of 16 kHz audio (a harmonic voice for 3 s, silence for 2 s,
// over and over) through the voice-activity detectors on the project's own
// model sets. Side by side:
// - VadProcess: VadManager::process over the whole signal;
// - SileroBarePredictions: the same 4096-sample chunks as bare predictions
//   of the same bundle, with the state routed by hand (the peer: what the
//   detector costs beyond the model);
// - FsmnDetect, FsmnScores and FsmnSegmentBuilder: the FSMN detector whole,
//   its scoring alone and its segment builder alone over the same frames.
// Counters: "audio_x" is audio seconds per wall second (1 / real-time
// factor); "per_chunk" the host seconds per 4096-sample chunk.
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "Platform/ML/MLFeatureProvider.hpp"
#include "Platform/ML/MLModel.hpp"
#include "SonvexAudio/Core/Catalogue/ModelNames.hpp"
#include "SonvexAudio/VoiceActivity/FsmnSegmentBuilder.hpp"
#include "SonvexAudio/VoiceActivity/FsmnVadManager.hpp"
#include "SonvexAudio/VoiceActivity/VadManager.hpp"
#include "Tools/VadModels/VadModelSet.hpp"

namespace {

using korvane::tools::VadModelSet;
constexpr double seconds = 600.0;
constexpr std::size_t chunk = 4096;

const std::vector<float>& signal() {
    static const std::vector<float> samples = [] {
        std::vector<float> values(static_cast<std::size_t>(seconds * 16000));
        for (std::size_t index = 0; index < values.size(); ++index) {
            const double t = static_cast<double>(index) / 16000.0;
            if (std::fmod(t, 5.0) >= 3.0) continue;
            double voice = 0;
            for (int h = 1; h <= 6; ++h) voice += std::sin(2 * std::numbers::pi * 130.0 * h * t) / h;
            values[index] = static_cast<float>(0.15 * voice * (0.6 + 0.4 * std::sin(2 * std::numbers::pi * 4 * t)));
        }
        return values;
    }();
    return samples;
}

std::shared_ptr<platform::ml::MLModel> sileroModel() {
    static const auto model =
        platform::ml::MLModel::load(VadModelSet::folder(KORVANE_VAD_MODELS_ROOT, VadModelSet::Silero::voice) /
                                    std::string(sonvex::ModelNames::VAD::sileroVadFile));
    return model;
}

void report(benchmark::State& state) {
    const double chunks = std::ceil(static_cast<double>(signal().size()) / chunk);
    state.counters["audio_x"] = benchmark::Counter(seconds, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["per_chunk"] =
        benchmark::Counter(chunks, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void VadProcess(benchmark::State& state) {
    sonvex::VadManager detector(sonvex::VadConfig{}, sileroModel());
    for (auto _ : state) benchmark::DoNotOptimize(detector.process(signal()));
    report(state);
}
BENCHMARK(VadProcess)->Unit(benchmark::kMillisecond);

void SileroBarePredictions(benchmark::State& state) {
    using platform::ml::MLMultiArray;
    constexpr auto f32 = platform::ml::MLMultiArrayDataType::float32;
    const auto model = sileroModel();
    const auto& samples = signal();
    for (auto _ : state) {
        const auto audio = MLMultiArray::make({1, 4160}, f32);
        auto hidden = MLMultiArray::make({1, 128}, f32);
        auto cell = MLMultiArray::make({1, 128}, f32);
        for (std::size_t offset = 0; offset < samples.size(); offset += chunk) {
            float* input = audio->data<float>();
            std::copy(input + 4096, input + 4160, input);  // the context
            const std::size_t length = std::min(chunk, samples.size() - offset);
            std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(offset), length, input + 64);
            std::fill(input + 64 + length, input + 4160, samples[offset + length - 1]);
            const auto outputs = model->prediction(platform::ml::MLDictionaryFeatureProvider(
                {{"audio_input", audio}, {"hidden_state", hidden}, {"cell_state", cell}}));
            benchmark::DoNotOptimize(outputs->featureValue("vad_output")->multiArrayValue()->data<float>()[0]);
            hidden = outputs->featureValue("new_hidden_state")->multiArrayValue();
            cell = outputs->featureValue("new_cell_state")->multiArrayValue();
        }
    }
    report(state);
}
BENCHMARK(SileroBarePredictions)->Unit(benchmark::kMillisecond);

sonvex::FsmnVadManager& fsmn() {
    static sonvex::FsmnVadManager manager(
        sonvex::FsmnVadModels::load(VadModelSet::folder(KORVANE_VAD_MODELS_ROOT, VadModelSet::Fsmn::voice)));
    return manager;
}

void FsmnDetect(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(fsmn().detect(signal()));
    report(state);
}
BENCHMARK(FsmnDetect)->Unit(benchmark::kMillisecond);

void FsmnScores(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(fsmn().scores(signal()));
    report(state);
}
BENCHMARK(FsmnScores)->Unit(benchmark::kMillisecond);

void FsmnSegmentBuilder(benchmark::State& state) {
    const auto scores = fsmn().scores(signal());
    for (auto _ : state) benchmark::DoNotOptimize(sonvex::FsmnSegmentBuilder::segments(scores));
    report(state);
}
BENCHMARK(FsmnSegmentBuilder)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
