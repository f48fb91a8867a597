// One generated token at 1000 cached positions through the backbone of the
// tiny test set: the host work of the token (its embedding row, rotary
// rows, masks, one-hot and write position, the hidden row handed to the
// head and the choice among the head's candidates) beside the bare stage
// and head predictions with the same inputs. The host work must allocate
// nothing; "allocs" counts what it does allocate per token (the runtime's
// prediction calls allocate per call, counted beside them).
#include "SonvexAudio/AudioLanguageModel/LFM3AudioCoreMLBackbone.hpp"
#include "SonvexAudio/AudioLanguageModel/LFM3AudioModels.hpp"
#include "SonvexAudio/Core/Catalogue/Repo.hpp"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<std::int64_t> allocations{0};

}  // namespace

void* operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }

namespace {

using namespace sonvex;

struct Backbone {
    Backbone() {
        models.emplace(
            LFM3AudioModels::load(std::filesystem::path(KORVANE_LFM3_MODELS_ROOT) / folderName(Repo::lfm3Audio)));
        const auto& coreML = std::get<LFM3AudioModels::CoreMLLanguageModel>(models->languageModel);
        backbone =
            std::make_unique<LFM3AudioCoreMLBackbone>(models->config, models->embedding, coreML.stages, coreML.head);
        backbone->reset();
        // 1000 positions: one padded 13-row chunk, then the rest unpadded.
        backbone->forward(LFM3AudioFeed::ids({'a'}), excluded);
        backbone->forward(LFM3AudioFeed::ids(std::vector<std::int32_t>(987, 'a')), excluded);
    }
    std::optional<LFM3AudioModels> models;
    std::unique_ptr<LFM3AudioCoreMLBackbone> backbone;
    const std::set<std::int32_t> excluded{125031, 125032, 125015, 125012};
    LFM3AudioFeed token = LFM3AudioFeed::ids({300});
};

Backbone& shared() {
    static Backbone instance;
    return instance;
}

void LFM3TokenHostWork(benchmark::State& state) {
    Backbone& b = shared();
    if (b.backbone->slot() != 1000) state.SkipWithError("not at 1000 positions");
    std::int64_t allocated = 0;
    for (auto _ : state) {
        const auto before = allocations.load(std::memory_order_relaxed);
        b.backbone->writeTokenInputs(b.token);
        benchmark::DoNotOptimize(b.backbone->chooseFromHead(b.excluded));
        allocated += allocations.load(std::memory_order_relaxed) - before;
    }
    state.counters["allocs"] = benchmark::Counter(static_cast<double>(allocated), benchmark::Counter::kAvgIterations);
}
BENCHMARK(LFM3TokenHostWork)->Unit(benchmark::kMicrosecond);

void LFM3TokenBarePredictions(benchmark::State& state) {
    Backbone& b = shared();
    b.backbone->writeTokenInputs(b.token);
    std::int64_t allocated = 0;
    for (auto _ : state) {
        const auto before = allocations.load(std::memory_order_relaxed);
        b.backbone->predictToken();
        allocated += allocations.load(std::memory_order_relaxed) - before;
    }
    state.counters["allocs"] = benchmark::Counter(static_cast<double>(allocated), benchmark::Counter::kAvgIterations);
}
BENCHMARK(LFM3TokenBarePredictions)->Unit(benchmark::kMicrosecond);

}  // namespace
