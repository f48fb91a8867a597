// Decoding the planned windows of ten minutes of tone speech with the v3 tone
// set on the long-audio worker pool: one worker beside four. Each row is one
// decodeWindowsInParallel over the same plan; with enough cores the four-worker
// row approaches the one-worker row divided by the core count (at most four).
// Run with taskset to fix the cores, e.g. `taskset -c 0,1`.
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
using sonvex::AsrModelVersion;
using sonvex::ChunkProcessor;

struct PoolFixture {
    sonvex::AsrManager manager;
    ChunkProcessor processor;
    ChunkProcessor::WindowPlan plan;
    float threshold = 0;

    static std::vector<float> speech() {
        const auto& vocabulary = TransducerModelSet::toneVocabulary(TransducerModelSet::Version::v3);
        std::vector<std::string> pieces;
        for (std::size_t i = 0; i < 1150; ++i) pieces.push_back(vocabulary.tokens()[i % vocabulary.size()].piece);
        korvane::tone::ToneSpeechOptions options;
        options.wordPause = 0.4;
        options.totalSamples = 10 * 60 * 16000;
        return korvane::tone::ToneSynthesiser::speakPieces(vocabulary, pieces, options).samples;
    }

    PoolFixture()
        : manager(sonvex::ASRConfig(),
                  sonvex::AsrModels::loadLocal(fs::path(KORVANE_TRANSDUCER_MODELS_ROOT) / "parakeet-tdt-0.6b-v3",
                                               AsrModelVersion::v3, std::nullopt)),
          processor(std::make_shared<sonvex::ArrayAudioSampleSource>(speech())) {
        const bool ladder = !manager.models()->encoderLadder.empty();
        const auto geometry = processor.windowGeometry(manager.usesMelChunkContext(), AsrModelVersion::v3);
        const auto starts = processor.pauseAwareChunkStarts(geometry.window, geometry.stride, false, ladder);
        plan = processor.planWindows(starts, geometry, processor.trimmedSpeechEnd(), true, ladder);
        threshold = processor.speechRmsThreshold();
    }
};

PoolFixture& poolFixture() {
    static PoolFixture made;
    return made;
}

void BM_DecodeTenMinutesOnThePool(benchmark::State& state) {
    PoolFixture& f = poolFixture();
    const auto pool = f.processor.makeWorkerPool(f.manager, static_cast<int>(state.range(0)));
    std::size_t tokens = 0;
    for (auto _ : state) {
        ChunkProcessor::WindowResults results(f.plan.windows.size());
        f.processor.decodeWindowsInParallel(pool->workers, f.plan, 2, AsrModelVersion::v3, f.threshold, std::nullopt,
                                            {}, results, {});
        tokens = 0;
        for (const auto& window : results) tokens += window ? window->size() : 0;
    }
    state.counters["windows"] = static_cast<double>(f.plan.windows.size());
    state.counters["tokens"] = static_cast<double>(tokens);
}

}  // namespace

BENCHMARK(BM_DecodeTenMinutesOnThePool)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
