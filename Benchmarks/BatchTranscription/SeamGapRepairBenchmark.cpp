// Five minutes of clean v3 tone speech through AsrManager::transcribe with
// seam-gap repair on (the default) and off, side by side. Clean speech
// leaves no hole to probe, so the difference is the repair's scan of the
// joined token list and its voiced-block reads; the third row runs that scan
// alone over the same tokens and audio.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "SonvexAudio/BatchTranscription/AsrManager.hpp"
#include "SonvexAudio/BatchTranscription/ChunkProcessor.hpp"
#include "SonvexAudio/Core/Audio/ArrayAudioSampleSource.hpp"
#include "Tools/ToneSpeech/ToneSynthesiser.hpp"
#include "Tools/TransducerModels/TransducerModelSet.hpp"

namespace {

namespace fs = std::filesystem;
using korvane::tools::TransducerModelSet;

constexpr std::int64_t recordingSamples = 5 * 60 * 16000;

struct Fixture {
    sonvex::AsrModels models;
    std::vector<float> samples;
    // Each spoken token at its frame, as a clean transcription joins them.
    std::vector<sonvex::WindowToken> tokens;
};

// The v3 set and five minutes of its tone words with pauses between words.
const Fixture& fixture() {
    static const Fixture built = [] {
        Fixture made;
        const fs::path folder = fs::path(KORVANE_TRANSDUCER_MODELS_ROOT) / "parakeet-tdt-0.6b-v3";
        made.models = sonvex::AsrModels::loadLocal(folder, sonvex::AsrModelVersion::v3, std::nullopt);
        const auto& vocabulary = TransducerModelSet::toneVocabulary(TransducerModelSet::Version::v3);
        const auto pieces = TransducerModelSet::cyclingTonePieces(TransducerModelSet::Version::v3, 570);
        korvane::tone::ToneSpeechOptions options;
        options.wordPause = 0.4;
        options.trailingSilence = 2.0;
        options.totalSamples = recordingSamples;
        const auto spoken = korvane::tone::ToneSynthesiser::speakPieces(vocabulary, pieces, options);
        made.samples = spoken.samples;
        for (const auto& token : spoken.truth)
            made.tokens.push_back({vocabulary.tokenOfSlot(token.slot)->tokenId, token.frame, 0.99f, 2});
        return made;
    }();
    return built;
}

sonvex::ASRConfig withRepair(bool repair) {
    sonvex::ASRConfig::Settings settings;
    settings.seamGapRepair = repair;
    return sonvex::ASRConfig(settings);
}

void transcribeFiveMinutes(benchmark::State& state, bool repair) {
    sonvex::AsrManager manager(withRepair(repair), fixture().models);
    manager.waitForBackgroundWork();
    for (auto _ : state) {
        sonvex::TdtDecoderState decoderState(2);
        const auto result = manager.transcribe(fixture().samples, decoderState);
        benchmark::DoNotOptimize(result.text.data());
    }
    state.counters["rtf"] = benchmark::Counter(static_cast<double>(state.iterations()) * 300.0,
                                               benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_FiveMinutesRepairOn(benchmark::State& state) { transcribeFiveMinutes(state, true); }
void BM_FiveMinutesRepairOff(benchmark::State& state) { transcribeFiveMinutes(state, false); }

// The repair's hole search alone: the joined tokens of the recording (one
// per spoken token, at its frame) scanned for holes with speech.
void BM_HoleScanOfFiveMinutes(benchmark::State& state) {
    const sonvex::ChunkProcessor processor(std::make_shared<sonvex::ArrayAudioSampleSource>(fixture().samples));
    const auto& vocabulary = fixture().models.vocabulary;
    const auto settings = processor.seamGapSettings(0.5, {5.0, 10.0, 15.0}, true, processor.speechRmsThreshold(),
                                                    sonvex::ChunkProcessor::wordStartTokenIds(vocabulary), vocabulary);
    for (auto _ : state) {
        sonvex::ChunkProcessor::SeamGapRepairState repair;
        benchmark::DoNotOptimize(processor.findSeamGapProbes(fixture().tokens, settings, repair));
    }
}

BENCHMARK(BM_FiveMinutesRepairOn)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FiveMinutesRepairOff)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HoleScanOfFiveMinutes)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
