// Ten minutes of the two test voices in turns through the Sortformer
// diarizers on the project's tiny models. The tiny model makes prediction
// cheap, so the streaming figure that matters is the host's share per chunk
// (mel framing, chunk cutting, state update with cache compression,
// timeline): the streamed run's time per chunk less the time of the same
// number of bare model steps. The whole-input run does the same chunks and
// model steps as streaming and must not be slower; the whole-recording
// diarizer runs 384-frame windows without state.

#include "SonvexAudio/NeuralDiarization/OfflineSortformerDiarizer.hpp"
#include "SonvexAudio/NeuralDiarization/SortformerDiarizer.hpp"
#include "Tests/Support/DiarizerModels/DiarizerModelFixtures.hpp"
#include "Tools/SortformerModels/SortformerModelSet.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace {

constexpr double kSeconds = 600.0;
constexpr auto cpu = platform::ml::MLComputeUnits::cpuOnly;

const std::filesystem::path& repository() {
    static const auto folder =
        korvane::tools::SortformerModelSet::write(std::filesystem::temp_directory_path() / "korvane-sortformer-bench");
    return folder;
}

const sonvex::SortformerModels& streamingModels() {
    static const auto models =
        sonvex::SortformerModels::load(sonvex::SortformerConfig::defaultPreset(),
                                       repository() / std::string(sonvex::ModelNames::Sortformer::defaultBundle), cpu);
    return models;
}

// Turns of 3 s, low and high voice in turn, 1 s apart.
const std::vector<float>& tenMinutes() {
    static const std::vector<float> samples = [] {
        std::vector<korvane::test::VoiceTurn> turns;
        for (double start = 0.5; start + 3.0 < kSeconds; start += 4.0) {
            const bool low = static_cast<int>(start / 4.0) % 2 == 0;
            turns.push_back({start, start + 3.0, low, !low});
        }
        return korvane::test::twoVoiceScript(kSeconds, turns);
    }();
    return samples;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The audio pushed 0.48 s at a time with process() after each piece.
void sortformerStreamingTenMinutes(benchmark::State& state) {
    const auto& audio = tenMinutes();
    const auto& models = streamingModels();
    const auto& config = sonvex::SortformerConfig::defaultPreset();
    // A model step on the inputs of a steady-state chunk: full cache and FIFO.
    const std::vector<float> chunk(static_cast<std::size_t>(config.chunkMelFrames() * config.melFeatures), -8.0f);
    const std::vector<float> cache(static_cast<std::size_t>(config.spkcacheLen * config.preEncoderDims), -8.0f);
    const std::vector<float> fifo(static_cast<std::size_t>(config.fifoLen * config.preEncoderDims), -8.0f);
    double streamed = 0;
    double predicted = 0;
    std::int64_t chunks = 0;
    for (auto _ : state) {
        sonvex::SortformerDiarizer diarizer(config);
        diarizer.initialize(models);
        auto start = std::chrono::steady_clock::now();
        constexpr std::size_t piece = 7680;
        for (std::size_t at = 0; at < audio.size(); at += piece) {
            diarizer.process(std::span<const float>(audio).subspan(at, std::min(piece, audio.size() - at)));
        }
        diarizer.finalizeSession();
        streamed += secondsSince(start);
        const std::int64_t runChunks = (diarizer.numFramesProcessed() + config.chunkLen - 1) / config.chunkLen;
        chunks += runChunks;

        start = std::chrono::steady_clock::now();
        for (std::int64_t i = 0; i < runChunks; ++i) {
            const auto out = models.runMainModel(chunk, config.chunkMelFrames(), cache, config.spkcacheLen, fifo,
                                                 config.fifoLen, config);
            benchmark::DoNotOptimize(out.predictions.data());
        }
        predicted += secondsSince(start);
    }
    const auto perChunk = [&](double seconds) { return 1e6 * seconds / static_cast<double>(chunks); };
    state.counters["chunks"] = static_cast<double>(chunks) / static_cast<double>(state.iterations());
    state.counters["stream_us_per_chunk"] = perChunk(streamed);
    state.counters["predict_us_per_chunk"] = perChunk(predicted);
    state.counters["host_us_per_chunk"] = perChunk(streamed - predicted);
    state.counters["host_share_of_0.48s_pct"] = 100.0 * (streamed - predicted) / static_cast<double>(chunks) / 0.48;
    state.counters["rtf"] = streamed / (kSeconds * static_cast<double>(state.iterations()));
}

void sortformerWholeInputTenMinutes(benchmark::State& state) {
    const auto& audio = tenMinutes();
    sonvex::SortformerDiarizer diarizer(sonvex::SortformerConfig::defaultPreset());
    diarizer.initialize(streamingModels());
    double seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto& timeline = diarizer.processComplete(audio, std::nullopt, false);
        seconds += secondsSince(start);
        benchmark::DoNotOptimize(timeline.numFrames());
    }
    state.counters["rtf"] = seconds / (kSeconds * static_cast<double>(state.iterations()));
}

void sortformerWholeRecordingTenMinutes(benchmark::State& state) {
    const auto& audio = tenMinutes();
    sonvex::OfflineSortformerDiarizer diarizer;
    diarizer.initialize(repository() / sonvex::ModelNames::Sortformer::offlineBundle(
                                           sonvex::ModelNames::Sortformer::ModelPrecision::fp16),
                        cpu);
    double seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const auto timeline = diarizer.processComplete(audio);
        seconds += secondsSince(start);
        benchmark::DoNotOptimize(timeline->numFrames());
    }
    state.counters["rtf"] = seconds / (kSeconds * static_cast<double>(state.iterations()));
}

}  // namespace

BENCHMARK(sortformerStreamingTenMinutes)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(sortformerWholeInputTenMinutes)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(sortformerWholeRecordingTenMinutes)->Unit(benchmark::kMillisecond)->Iterations(3);
