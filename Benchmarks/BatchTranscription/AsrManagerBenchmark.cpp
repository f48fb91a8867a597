// A 15 s window of v3 tone speech through AsrManager::transcribe, beside the
// same preprocessor and encoder predictions and the same greedy decode run
// back to back on hand-made inputs. The manager's own work (its inputs from
// the pool, the recovery's energy test, result assembly) is the difference
// between the rows; "rtf" is processing time over audio time (CPU time).
#include <benchmark/benchmark.h>

#include <filesystem>

#include "Benchmarks/BatchTranscription/BareWindowDecode.hpp"
#include "SonvexAudio/BatchTranscription/AsrManager.hpp"
#include "Tools/ToneSpeech/ToneSynthesiser.hpp"
#include "Tools/TransducerModels/TransducerModelSet.hpp"

namespace {

namespace fs = std::filesystem;
using korvane::tools::TransducerModelSet;

constexpr double windowSeconds = 15.0;

struct Fixture {
    sonvex::AsrModels models;
    std::vector<float> samples;
};

// The v3 set and 15 s of its tone tokens.
const Fixture& fixture() {
    static const Fixture built = [] {
        Fixture made;
        const fs::path folder = fs::path(KORVANE_TRANSDUCER_MODELS_ROOT) / "parakeet-tdt-0.6b-v3";
        made.models = sonvex::AsrModels::loadLocal(folder, sonvex::AsrModelVersion::v3, std::nullopt);
        const auto& vocabulary = TransducerModelSet::toneVocabulary(TransducerModelSet::Version::v3);
        const auto pieces = TransducerModelSet::cyclingTonePieces(TransducerModelSet::Version::v3, 58);
        korvane::tone::ToneSpeechOptions options;
        options.totalSamples = 240000;
        made.samples = korvane::tone::ToneSynthesiser::speakPieces(vocabulary, pieces, options).samples;
        return made;
    }();
    return built;
}

void BM_ManagerTranscribeWindow(benchmark::State& state) {
    sonvex::AsrManager manager(sonvex::ASRConfig(), fixture().models);
    manager.waitForBackgroundWork();
    for (auto _ : state) {
        sonvex::TdtDecoderState decoderState(2);
        const auto result = manager.transcribe(fixture().samples, decoderState);
        benchmark::DoNotOptimize(result.text.data());
    }
    state.counters["rtf"] = benchmark::Counter(static_cast<double>(state.iterations()) * windowSeconds,
                                               benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_BarePredictionsAndDecode(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(korvane::bench::decodeWindowBare(fixture().models, fixture().samples, true));
    }
    state.counters["rtf"] = benchmark::Counter(static_cast<double>(state.iterations()) * windowSeconds,
                                               benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_ManagerTranscribeWindow)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BarePredictionsAndDecode)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
