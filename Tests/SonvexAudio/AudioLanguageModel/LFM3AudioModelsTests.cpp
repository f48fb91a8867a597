// The LFM3-Audio model set: the built pack served by a loopback registry
// into an empty models root and loaded through the hub, then from the cache
// and offline; the folder load's refusals, deferred stage functions, the
// package-only head and the low-disk warning and error.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>

#include "LFM3AudioTestSupport.hpp"
#include "Platform/ML/Builder/GraphBuilder.hpp"
#include "Platform/ML/MLModel.hpp"
#include "Platform/ML/MLModelLoadRecorder.hpp"
#include "SonvexAudio/AudioLanguageModel/LFM3AudioModels.hpp"
#include "SonvexAudio/AudioLanguageModel/LFM3AudioPrompt.hpp"
#include "SonvexAudio/Core/Catalogue/ModelNames.hpp"
#include "Tests/Support/HubNetwork/NetworkTestSupport.hpp"
#include "Tests/Support/HubNetwork/ServedModelsRoot.hpp"
#include "Tests/Support/HubNetwork/ServedRegistry.hpp"
#include "Tests/Support/Log/LogCapture.hpp"
#include "Tests/Support/ML/ModelFixtures.hpp"
#include "Tests/Support/Models/ModelFolders.hpp"
#include "Tools/AudioLanguageModels/LFM3AudioModelSet.hpp"

namespace sonvex {
namespace {

using lfm3_test::failure;

namespace fs = std::filesystem;
using korvane::tools::LFM3AudioModelSet;
using nlohmann::json;
using platform::ml::MLComputeUnits;
using platform::ml::MLModelLoadRecorder;

// The disk reads `bytes` free while it lives.
class ScopedFreeDisk {
public:
    // Installs a probe that reports `bytes` as the free disk for every query; std::nullopt makes
    // the free space unknown, which the last low-disk warning case relies on.
    explicit ScopedFreeDisk(std::optional<std::int64_t> bytes) {
        setAvailableDiskCapacityProbe([bytes] { return bytes; });
    }
    // Installing an empty probe restores the real measurement, as the disk capacity test of the
    // prompt tests shows, so later tests see the true disk again.
    ~ScopedFreeDisk() { setAvailableDiskCapacityProbe({}); }
};

// Returns the keys of the Core ML language model's stages whose deferred state equals `deferred`,
// in the container's iteration order; std::get throws std::bad_variant_access if the models hold
// another kind of language model.
std::vector<std::string> stageKeys(const LFM3AudioModels& models, bool deferred) {
    std::vector<std::string> keys;
    for (const auto& [key, model] : std::get<LFM3AudioModels::CoreMLLanguageModel>(models.languageModel).stages) {
        if (model.isDeferred() == deferred) keys.push_back(key);
    }
    return keys;
}

// Each test starts from the empty models root named lfm3-audio-2b, with the loopback registry
// serving the built pack as the lfm3Audio repository; root, folder, registry, log and scratch come
// from ServedModelsRoot.
class LFM3AudioHubTest : public ::testing::Test, protected testing::ServedModelsRoot {
protected:
    LFM3AudioHubTest() : ServedModelsRoot("lfm3-audio-2b") {
        registry.serveFolder(Repo::lfm3Audio, lfm3_test::builtFolder());
    }
};

TEST_F(LFM3AudioHubTest, ServedPackLoadsIntoAnEmptyRootThenFromTheCacheAndOffline) {
    // The loader's base directory must be the served root, or the download would land outside the
    // folder the checks below inspect.
    EXPECT_EQ(LFM3AudioModels::baseDirectory(), root);
    {
        // The recorder lives only for this block, so its records count only the model opens of the
        // first download.
        MLModelLoadRecorder recorder;
        const auto models = LFM3AudioModels::downloadAndLoad();
        // A nonzero request count shows the files came from the registry and not from an existing
        // cache.
        EXPECT_GT(registry.fileRequests(), 0u);
        // Every file the recognition set requires must now exist under the model folder.
        for (const auto& file : ModelNames::LFM3Audio::requiredModels("recognition")) {
            EXPECT_TRUE(fs::exists(folder / file)) << file;
        }
        EXPECT_EQ(models.backend, LFM3AudioBackend::coreML);
        EXPECT_FALSE(models.includesSpeech);
        // The embedding row count comes from the built pack, so it equals the tool's offline table
        // size.
        EXPECT_EQ(models.embedding.vocab(), LFM3AudioModelSet::offlineTableRows);
        EXPECT_EQ(models.tokenizerURL, folder / "assets/tokenizer.json");
        EXPECT_EQ(models.encoder.size(), 3u);
        // Deferred: the functions of q 13 and 16 in both stages.
        EXPECT_EQ(stageKeys(models, true),
                  (std::vector<std::string>{"0:q13_s2048", "0:q13_s256", "0:q16_s2048", "0:q16_s256", "1:q13_s2048",
                                            "1:q13_s256", "1:q16_s2048", "1:q16_s256"}));
        // The other twelve stage functions are opened during the load; with the eight deferred
        // ones that makes twenty keys.
        EXPECT_EQ(stageKeys(models, false).size(), 12u);
        const auto stageA = recorder.recordsOf("LFM3-A-C4160-int8b32.mlmodelc");
        EXPECT_EQ(stageA.size(), 6u);
        // Every stage A open asks for CPU and GPU units, not the Neural Engine.
        for (const auto& record : stageA) EXPECT_EQ(record.computeUnits, MLComputeUnits::cpuAndGPU);
        const auto encoder = recorder.recordsOf("AudioEncoder-fp16.mlmodelc");
        // The encoder's three entries open one compiled model under different functions; the first
        // runs on the Neural Engine and the last on the GPU.
        ASSERT_EQ(encoder.size(), 3u);
        EXPECT_EQ(encoder[0].functionName, "n12");
        EXPECT_EQ(encoder[0].computeUnits, MLComputeUnits::cpuAndNeuralEngine);
        EXPECT_EQ(encoder[2].functionName, "n375");
        EXPECT_EQ(encoder[2].computeUnits, MLComputeUnits::cpuAndGPU);
        const auto head = recorder.recordsOf("LFM3-Head-int8b32.mlmodelc");
        ASSERT_EQ(head.size(), 1u);
        // An open with no function name loads the head as a single-function model.
        EXPECT_EQ(head[0].functionName, std::nullopt);
        EXPECT_TRUE(log.contains("Loaded LFM3-Audio-2B (coreml, recognition only)", "LFM3AudioModels"));
    }
    // Snapshot of the request count: the cached reload and the offline load below must each leave
    // it unchanged.
    const auto requests = registry.fileRequests();
    // A coreML load made with a second argument of true after the first load is served wholly from
    // the cache.
    LFM3AudioModels::downloadAndLoad(LFM3AudioBackend::coreML, true);
    EXPECT_EQ(registry.fileRequests(), requests);
    {
        // With offline mode on, the load still succeeds from the cache and stays recognition-only.
        testing::ScopedOfflineMode offline(true);
        const auto models = LFM3AudioModels::downloadAndLoad();
        EXPECT_FALSE(models.includesSpeech);
    }
    EXPECT_EQ(registry.fileRequests(), requests);
}

// Asking for the Core AI backend fails with one message from both entry points before any work: no
// download is queued, no file is requested and no data folder appears in scratch.
TEST_F(LFM3AudioHubTest, CoreAIFailsAtOnceTouchingNeitherNetworkNorDisk) {
    testing::ScopedRepositoryDownloader downloader;
    const std::string message = "The LFM3-Audio Core AI backend needs macOS 27 / iOS 27 (Core AI); use .coreML";
    EXPECT_EQ(failure([] { LFM3AudioModels::downloadAndLoad(LFM3AudioBackend::coreAI); }), message);
    EXPECT_EQ(failure([&] { LFM3AudioModels::load(lfm3_test::builtFolder(), LFM3AudioBackend::coreAI); }), message);
    EXPECT_TRUE(downloader->downloads().empty());
    EXPECT_EQ(registry.fileRequests(), 0u);
    EXPECT_FALSE(fs::exists(scratch / "data"));
    // Clearing a Core AI cache folder that was never created does not throw.
    EXPECT_NO_THROW(LFM3AudioModels::clearCoreAICache(scratch / "coreai"));
}

// After a good load the cached config is overwritten with one lacking vocab_size, so the next load
// fails while decoding it.
TEST_F(LFM3AudioHubTest, LowDiskFailureKeepsTheCacheAndEnoughDiskDownloadsAgain) {
    LFM3AudioModels::downloadAndLoad();
    const auto broken = [&] { testing::writeFile(folder / "assets/config.json", R"({"hidden_size": 4096})"); };
    broken();
    const auto requests = registry.fileRequests();
    {
        // One byte under 30,000,000,000 free: the message shows 29 GB, so free space is truncated
        // to whole gigabytes rather than rounded up to 30.
        ScopedFreeDisk disk(29'999'999'999);
        try {
            LFM3AudioModels::downloadAndLoad();
            ADD_FAILURE() << "loaded a broken pack";
        } catch (const LFM3AudioError& error) {
            // Below the threshold the decode failure becomes lowDiskSpace, carrying the probed
            // bytes and, after the advice, the original decoding message.
            EXPECT_EQ(error.kind(), LFM3AudioError::Kind::lowDiskSpace);
            EXPECT_EQ(error.freeBytes(), 29'999'999'999);
            EXPECT_EQ(std::string(error.what()),
                      "LFM3-Audio failed to load with 29 GB free disk; the system likely purged Core ML's compile "
                      "cache mid-load. Free at least 30 GB and retry: No value associated with key \"vocab_size\". (at "
                      "vocab_size)");
        }
        // The low-disk failure neither downloads again nor repairs the file: the broken config
        // stays exactly as written.
        EXPECT_EQ(registry.fileRequests(), requests);
        EXPECT_EQ(testing::readFile(folder / "assets/config.json"), R"({"hidden_size": 4096})");
    }
    {
        // At exactly 30,000,000,000 bytes the same broken cache brings a fresh download that
        // replaces the config, so hiddenSize is 2048 again and the request count rises.
        ScopedFreeDisk disk(30'000'000'000);
        const auto models = LFM3AudioModels::downloadAndLoad();
        EXPECT_EQ(models.config.hiddenSize, 2048);
        EXPECT_GT(registry.fileRequests(), requests);
    }
}

// warnIfDiskLow logs one warning when free space is known, below 30,000,000,000 bytes, and at
// least one of the three parts runs with GPU units, cpuAndGPU or all; with every part on the
// Neural Engine even 1 GB free gives none.
TEST(LFM3AudioModels, LowDiskWarningOnlyForGpuBoundParts) {
    testing::LogCapture log;
    const auto warnings = [&] { return log.messages("LFM3AudioModels"); };
    using U = MLComputeUnits;
    struct Case {
        std::optional<std::int64_t> freeBytes;
        U languageModel, offlineEncoder, depthDecoder;
        std::string expected;  // prefix, or empty for no warning
    };
    // 20,500,000,000 with a GPU depth decoder warns and shows 20 GB; 29,999,999,999 warns because
    // the language model runs on all units; 30,000,000,000 and an unknown amount stay silent.
    const Case cases[] = {
        {1'000'000'000, U::cpuAndNeuralEngine, U::cpuAndNeuralEngine, U::cpuAndNeuralEngine, ""},
        {20'500'000'000, U::cpuAndNeuralEngine, U::cpuOnly, U::cpuAndGPU,
         "Only 20 GB free disk. A first LFM3-Audio load compiles several GB of GPU kernels into the Core ML cache, "
         "and below 30 GB free the system can purge them mid-load (load errors, or an MPSGraphTensorData abort on "
         "the first prediction). Free up disk space if that happens."},
        {29'999'999'999, U::all, U::cpuOnly, U::cpuOnly, "Only 29 GB free disk."},
        {30'000'000'000, U::all, U::cpuAndGPU, U::cpuAndGPU, ""},
        {std::nullopt, U::all, U::cpuAndGPU, U::cpuAndGPU, ""},
    };
    for (const auto& c : cases) {
        ScopedFreeDisk disk(c.freeBytes);
        // The capture keeps every message, so comparing counts before and after isolates this
        // case's warning from earlier ones.
        const auto before = warnings().size();
        LFM3AudioModels::warnIfDiskLow(c.languageModel, c.offlineEncoder, c.depthDecoder);
        const auto after = warnings();
        if (c.expected.empty()) {
            EXPECT_EQ(after.size(), before) << after.back();
        } else {
            ASSERT_EQ(after.size(), before + 1);
            // rfind at position 0 returns 0 only when the message starts with the expected prefix.
            EXPECT_EQ(after.back().rfind(c.expected, 0), 0u) << after.back();
        }
    }
}

// An extra decode entry that reuses stage functions must not open them twice, and the deferred q
// 13 and 16 functions stay closed until resolved.
TEST(LFM3AudioModels, DeferredFunctionsOpenOnFirstUseAndSharedFunctionsOnce) {
    platform::ml::testing::ScratchFolder scratch;
    testing::LogCapture log;
    // A second decode entry that shares stage 0's function with the first.
    const auto folder = lfm3_test::copyPack(scratch.path(), [](json& config) {
        for (auto& stage : config["stages"]) {
            stage["functions"].push_back(
                {{"name", "alt"}, {"q", 1}, {"span", 2048}, {"role", "decode"}, {"calls", {"q1_s256", "q1_s2048"}}});
        }
    });
    MLModelLoadRecorder recorder;
    const auto models = LFM3AudioModels::load(folder);
    const auto& stages = std::get<LFM3AudioModels::CoreMLLanguageModel>(models.languageModel).stages;
    // alt gets no stage key of its own, q1_s256 is opened exactly once, and stage A has no
    // q13_s256 open at load time.
    EXPECT_FALSE(stages.contains("0:alt"));
    std::size_t q1s256 = 0;
    for (const auto& record : recorder.recordsOf("LFM3-A-C4160-int8b32.mlmodelc")) {
        if (record.functionName == "q1_s256") ++q1s256;
        EXPECT_NE(record.functionName, "q13_s256");
    }
    EXPECT_EQ(q1s256, 1u);

    // Until resolve is called the deferred function has been neither opened nor logged.
    ASSERT_TRUE(stages.at("1:q13_s256").isDeferred());
    EXPECT_FALSE(log.contains("Loading backbone", "LFM3AudioModels"));
    // resolve opens the model on first use under its function name, logs the stage B package name
    // and records a CPU and GPU open.
    const auto model = stages.at("1:q13_s256").resolve();
    EXPECT_EQ(model->configuration().functionName(), "q13_s256");
    EXPECT_TRUE(log.contains("Loading backbone LFM3-B-C4160-int8b32 q13_s256 on first use", "LFM3AudioModels"));
    const auto opened = recorder.recordsOf("LFM3-B-C4160-int8b32.mlmodelc");
    ASSERT_FALSE(opened.empty());
    EXPECT_EQ(opened.back().functionName, "q13_s256");
    EXPECT_EQ(opened.back().computeUnits, MLComputeUnits::cpuAndGPU);
}

// A head shipped only as an .mlpackage is compiled at each load without a compiled .mlmodelc being
// left beside it; with neither form present the load fails naming the .mlmodelc path.
TEST(LFM3AudioModels, PackageOnlyHeadCompilesAtEveryLoad) {
    platform::ml::testing::ScratchFolder scratch;
    const auto folder = lfm3_test::copyPack(scratch.path());
    fs::remove_all(folder / "coreml/LFM3-Head-int8b32.mlmodelc");
    platform::ml::GraphBuilder head;
    // The head comes from the tool's buildHead and is written as a package; its rp input, checked
    // below, must survive the compile.
    LFM3AudioModelSet::buildHead(head);
    head.writePackage(folder / "coreml/LFM3-Head-int8b32.mlpackage");
    // Two loads in a row: the second finds no compiled head either, so it compiles again.
    for (int load = 0; load < 2; ++load) {
        const auto models = LFM3AudioModels::load(folder);
        EXPECT_EQ(std::get<LFM3AudioModels::CoreMLLanguageModel>(models.languageModel)
                      .head->modelDescription()
                      .inputDescriptionsByName.count("rp"),
                  1u);
        EXPECT_FALSE(fs::exists(folder / "coreml/LFM3-Head-int8b32.mlmodelc"));
    }
    fs::remove_all(folder / "coreml/LFM3-Head-int8b32.mlpackage");
    EXPECT_EQ(failure([&] { LFM3AudioModels::load(folder); }),
              "LFM3-Audio model not found: coreml/LFM3-Head-int8b32.mlmodelc");
}

// Each damaged folder must be refused with its own message; the case name appears only in the
// failure output.
TEST(LFM3AudioModels, RefusesBrokenFolders) {
    platform::ml::testing::ScratchFolder scratch;
    struct Case {
        std::string name;
        std::function<void(json&)> edit;
        std::function<void(const fs::path&)> damage;
        std::string expected;
    };
    // Builds an edit that replaces embedding.shape, so the shape cases differ only in that value.
    const auto shape = [](json value) { return [value](json& config) { config["embedding"]["shape"] = value; }; };
    // A shape needs exactly two positive entries: both negative give a positive product and are
    // still refused, and 2^62 rows of width 4 make 2^64, beyond a signed 64-bit count. The table
    // must hold rows × width × 2 bytes of f16, so 336 × 2048 × 2 = 1,376,256, and one byte less is
    // refused naming both sizes.
    const Case cases[] = {
        {"one entry", shape({336}), {}, "Invalid LFM3-Audio model: embedding shape"},
        {"three entries", shape({336, 2048, 1}), {}, "Invalid LFM3-Audio model: embedding shape"},
        {"no rows", shape({0, 2048}), {}, "Invalid LFM3-Audio model: embedding shape"},
        {"negative width", shape({-336, -2048}), {}, "Invalid LFM3-Audio model: embedding shape"},
        {"overflowing", shape({4611686018427387904, 4}), {}, "Invalid LFM3-Audio model: embedding shape"},
        {"one byte short",
         {},
         [](const fs::path& folder) { fs::resize_file(folder / "assets/embed_tokens.f16.bin", 336 * 2048 * 2 - 1); },
         "Invalid LFM3-Audio model: embed_tokens.f16.bin is 1376255 bytes, expected 1376256"},
        {"no table",
         {},
         [](const fs::path& folder) { fs::remove(folder / "assets/embed_tokens.f16.bin"); },
         "LFM3-Audio model not found: embed_tokens.f16.bin"},
        {"no tokenizer",
         {},
         [](const fs::path& folder) { fs::remove(folder / "assets/tokenizer.json"); },
         "LFM3-Audio model not found: assets/tokenizer.json"},
        {"no config",
         {},
         [](const fs::path& folder) { fs::remove(folder / "assets/config.json"); },
         "LFM3-Audio model not found: config.json"},
        {"a third stage called",
         [](json& config) {
             // A call list of three functions for a pack of two stages is refused, naming stage 2.
             config["stages"][1]["functions"][0]["calls"] = {"q1_s256", "q1_s256", "q1_s256"};
         },
         {},
         "Invalid LFM3-Audio model: stage 2"},
        {"no stage package",
         {},
         [](const fs::path& folder) { fs::remove_all(folder / "coreml/LFM3-B-C4160-int8b32.mlmodelc"); },
         "LFM3-Audio model not found: coreml/LFM3-B-C4160-int8b32.mlmodelc"},
    };
    // Each case copies the pack into its own numbered scratch subfolder, so one case's damage
    // never reaches the next.
    int index = 0;
    for (const auto& c : cases) {
        const auto folder = lfm3_test::copyPack(scratch / std::to_string(index++), c.edit);
        // File damage is applied after the copy and its config edit.
        if (c.damage) c.damage(folder);
        EXPECT_EQ(failure([&] { LFM3AudioModels::load(folder); }), c.expected) << c.name;
    }
}

}  // namespace
}  // namespace sonvex
