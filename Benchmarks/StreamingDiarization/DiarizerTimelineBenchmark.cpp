// One hour of 4-slot predictions at 12.5 frames per second fed at the
// Sortformer cadence (6 finalized + 7 tentative frames per block, 0.48 s of
// audio each), timed per block at the start and at the end of the hour, with
// and without a stored-history limit; beside it one rebuild of the same
// matrix.

#include "SonvexAudio/StreamingDiarization/DiarizerTimeline.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

constexpr std::int64_t kSlots = 4;
constexpr std::int64_t kFinalized = 6;
constexpr std::int64_t kTentative = 7;
constexpr std::int64_t kHourFrames = 45000;  // 3600 s × 12.5
constexpr std::int64_t kHourBlocks = kHourFrames / kFinalized;

// Speech-like probabilities: each slot turns on and off every few seconds.
const std::vector<float>& hour() {
    static const std::vector<float> values = [] {
        std::mt19937 rng(42);
        std::uniform_real_distribution<float> unit(0.0f, 1.0f);
        std::vector<float> out(static_cast<std::size_t>((kHourFrames + kTentative) * kSlots));
        bool speaking[kSlots] = {};
        for (std::int64_t f = 0; f < kHourFrames + kTentative; ++f) {
            for (std::int64_t s = 0; s < kSlots; ++s) {
                if (unit(rng) < 0.02f) speaking[s] = !speaking[s];
                out[static_cast<std::size_t>(f * kSlots + s)] =
                    speaking[s] ? 0.6f + 0.4f * unit(rng) : 0.4f * unit(rng);
            }
        }
        return out;
    }();
    return values;
}

void addBlock(sonvex::DiarizerTimeline& timeline, std::int64_t block) {
    const auto& values = hour();
    const auto first = (block % kHourBlocks) * kFinalized * kSlots;
    const auto* base = values.data() + first;
    timeline.addPredictions(std::vector<float>(base, base + kFinalized * kSlots),
                            std::vector<float>(base + kFinalized * kSlots, base + (kFinalized + kTentative) * kSlots));
}

// range(0): blocks fed before timing (0 = start of the hour, kHourBlocks −
// 200 = its end); range(1): maxStoredFrames, −1 for unlimited.
void timelineBlock(benchmark::State& state) {
    const auto offset = state.range(0);
    auto config = sonvex::DiarizerTimelineConfig::sortformerDefault();
    if (state.range(1) >= 0) config.maxStoredFrames = state.range(1);
    sonvex::DiarizerTimeline timeline(config);
    std::int64_t block = 0;
    for (; block < offset; ++block) addBlock(timeline, block);
    const auto end = offset + 200;
    for (auto _ : state) {
        if (block == end) {
            // Back to the same stretch of the hour, so every timed block
            // sees the history the range asks for.
            state.PauseTiming();
            timeline.reset();
            for (block = 0; block < offset; ++block) addBlock(timeline, block);
            state.ResumeTiming();
        }
        addBlock(timeline, block++);
    }
    state.counters["audio_s_per_block"] = 0.48;
}
BENCHMARK(timelineBlock)
    ->ArgsProduct({{0, kHourBlocks - 200}, {-1, 1250}})
    ->ArgNames({"history_blocks", "max_stored"})
    ->Unit(benchmark::kMicrosecond);

void timelineRebuildHour(benchmark::State& state) {
    const auto& values = hour();
    const std::vector<float> finalized(values.begin(), values.begin() + kHourFrames * kSlots);
    sonvex::DiarizerTimeline timeline(sonvex::DiarizerTimelineConfig::sortformerDefault());
    for (auto _ : state) {
        auto update = timeline.rebuild(finalized, {}, false, true);
        benchmark::DoNotOptimize(update);
    }
}
BENCHMARK(timelineRebuildHour)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
