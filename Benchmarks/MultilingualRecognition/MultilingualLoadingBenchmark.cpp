// The multilingual recogniser's load of a folder that holds its models as
// source packages only (encoder, bare decoder and joint, the argmax model and
// the batched joint): "first_load" compiles every package and caches the
// bundle beside it; "second_load" loads the same folder again, now finding
// the cached bundles. Both include the warm-up that ends every load.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "SonvexAudio/Core/Logging/AppLogger.hpp"
#include "SonvexAudio/MultilingualRecognition/StreamingNemotronMultilingualAsrManager.hpp"
#include "Tools/MultilingualModels/MultilingualModelSet.hpp"

namespace {

namespace fs = std::filesystem;
using korvane::tools::MultilingualModelSet;
using sonvex::StreamingNemotronMultilingualAsrManager;

const std::vector<std::string>& packageItems() {
    static const std::vector<std::string> items{
        "metadata.json",
        "tokenizer.json",
        "encoder.mlpackage",
        "decoder.mlpackage",
        "joint.mlpackage",
        "decoder_joint_argmax.mlpackage",
        "joint_noencproj_batched.mlpackage",
    };
    return items;
}

fs::path scratch() {
    static const fs::path root = [] {
        const fs::path folder =
            fs::temp_directory_path() / ("korvane-multilingual-bench-" + std::to_string(std::random_device{}()));
        fs::create_directories(folder);
        return folder;
    }();
    static const struct Removal {
        ~Removal() {
            std::error_code ignored;
            fs::remove_all(root, ignored);
        }
    } removal;
    return root;
}

void load(const fs::path& folder) {
    StreamingNemotronMultilingualAsrManager manager(nullptr);
    manager.loadModels(folder);
}

void firstLoad(benchmark::State& state, int chunkMs) {
    sonvex::AppLogger::setMinimumLevel(sonvex::AppLogger::Level::warning);
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const fs::path folder = scratch() / ("first-" + std::to_string(chunkMs) + "-" + std::to_string(round++));
        MultilingualModelSet::writeFolder(folder, chunkMs, packageItems());
        state.ResumeTiming();
        load(folder);
        state.PauseTiming();
        fs::remove_all(folder);
        state.ResumeTiming();
    }
}

void secondLoad(benchmark::State& state, int chunkMs) {
    sonvex::AppLogger::setMinimumLevel(sonvex::AppLogger::Level::warning);
    const fs::path folder = scratch() / ("second-" + std::to_string(chunkMs));
    MultilingualModelSet::writeFolder(folder, chunkMs, packageItems());
    load(folder);  // compiles and caches
    for (auto _ : state) load(folder);
    fs::remove_all(folder);
}

BENCHMARK_CAPTURE(firstLoad, 1120ms, 1120)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(secondLoad, 1120ms, 1120)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
