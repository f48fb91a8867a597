// Five minutes of v3 tone speech with word pauses, streamed in 100 ms
// buffers through SlidingWindowAsrManager and finished. Counters per window:
// "decode_ms" is the batch recogniser's window decode, "own_ms" everything
// else the manager does for its buffers and windows (conversion, buffering,
// token merge, transcript rules, updates); "own_share" is own over decode.
// "decoded_ratio" is the audio the windows decode over the audio streamed
// (about 15/11 with the presets). Beside it: the same model predictions and
// greedy decode run bare on one 15 s window, and the batch recogniser on the
// whole five minutes. "rtf" is processing time over audio time.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "Benchmarks/BatchTranscription/BareWindowDecode.hpp"
#include "SonvexAudio/BatchTranscription/AsrManager.hpp"
#include "SonvexAudio/StreamingRecognition/SlidingWindowAsrManager.hpp"
#include "Tools/ToneSpeech/ToneSynthesiser.hpp"
#include "Tools/TransducerModels/TransducerModelSet.hpp"

namespace {

namespace fs = std::filesystem;
using korvane::tools::TransducerModelSet;

constexpr double audioSeconds = 300.0;

struct Fixture {
    sonvex::AsrModels models;
    std::vector<float> samples;
    std::vector<platform::PCMBuffer> buffers;
};

const Fixture& fixture() {
    static const Fixture built = [] {
        Fixture made;
        const fs::path folder = fs::path(KORVANE_TRANSDUCER_MODELS_ROOT) / "parakeet-tdt-0.6b-v3";
        made.models = sonvex::AsrModels::loadLocal(folder, sonvex::AsrModelVersion::v3, std::nullopt);
        const auto& vocabulary = TransducerModelSet::toneVocabulary(TransducerModelSet::Version::v3);
        korvane::tone::ToneSpeechOptions options;
        options.wordPause = 0.3;
        options.trailingSilence = 1.0;
        options.startOffset = 217;
        options.totalSamples = static_cast<std::int64_t>(audioSeconds * 16000);
        const auto pieces = TransducerModelSet::cyclingTonePieces(TransducerModelSet::Version::v3, 640);
        made.samples = korvane::tone::ToneSynthesiser::speakPieces(vocabulary, pieces, options).samples;
        for (std::size_t at = 0; at < made.samples.size(); at += 1600) {
            const std::size_t count = std::min<std::size_t>(1600, made.samples.size() - at);
            made.buffers.push_back(platform::PCMBuffer::mono(std::span(made.samples).subspan(at, count), 16000));
        }
        return made;
    }();
    return built;
}

void BM_SlidingWindowStream(benchmark::State& state) {
    sonvex::SlidingWindowAsrManager::WindowCosts costs;
    for (auto _ : state) {
        sonvex::SlidingWindowAsrManager manager;
        manager.loadModels(fixture().models);
        manager.startStreaming();
        for (const auto& buffer : fixture().buffers) manager.streamAudio(buffer);
        const std::string text = manager.finish();
        benchmark::DoNotOptimize(text.data());
        const auto run = manager.windowCosts();
        costs.windows += run.windows;
        costs.samples += run.samples;
        costs.decode += run.decode;
        costs.own += run.own;
    }
    const auto windows = static_cast<double>(costs.windows);
    const double decodeMs = std::chrono::duration<double, std::milli>(costs.decode).count();
    const double ownMs = std::chrono::duration<double, std::milli>(costs.own).count();
    state.counters["windows"] = windows / static_cast<double>(state.iterations());
    state.counters["decode_ms"] = decodeMs / windows;
    state.counters["own_ms"] = ownMs / windows;
    state.counters["own_share"] = ownMs / decodeMs;
    state.counters["decoded_ratio"] =
        static_cast<double>(costs.samples) /
        (static_cast<double>(fixture().samples.size()) * static_cast<double>(state.iterations()));
    state.counters["rtf"] = benchmark::Counter(static_cast<double>(state.iterations()) * audioSeconds,
                                               benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The models of one window, run back to back on hand-made inputs.
void BM_BareWindowPredictionsAndDecode(benchmark::State& state) {
    const auto window = std::span(fixture().samples).subspan(1600000, 240000);
    for (auto _ : state) benchmark::DoNotOptimize(korvane::bench::decodeWindowBare(fixture().models, window, false));
    state.counters["rtf"] = benchmark::Counter(static_cast<double>(state.iterations()) * 15.0,
                                               benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_BatchTranscription(benchmark::State& state) {
    sonvex::AsrManager manager(sonvex::ASRConfig(), fixture().models);
    manager.waitForBackgroundWork();
    for (auto _ : state) {
        sonvex::TdtDecoderState decoderState(2);
        const auto result = manager.transcribe(fixture().samples, decoderState);
        benchmark::DoNotOptimize(result.text.data());
    }
    state.counters["rtf"] = benchmark::Counter(static_cast<double>(state.iterations()) * audioSeconds,
                                               benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_SlidingWindowStream)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_BareWindowPredictionsAndDecode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BatchTranscription)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
