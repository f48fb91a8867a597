// The streaming Sortformer model wrapper on the project's own tiny models:
// from a file, through the hub from a served repository, then offline.

#include "Platform/ML/MLModel.hpp"
#include "Platform/ML/MLModelError.hpp"
#include "SonvexAudio/Hub/ModelHub.hpp"
#include "SonvexAudio/NeuralDiarization/SortformerError.hpp"
#include "SonvexAudio/NeuralDiarization/SortformerModels.hpp"
#include "Tests/Support/HubNetwork/NetworkTestSupport.hpp"
#include "Tools/SortformerModels/SortformerModelSet.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

namespace sonvex {
namespace {

namespace fs = std::filesystem;
using korvane::tools::SortformerModelSet;
using platform::ml::MLComputeUnits;

constexpr std::int64_t D = SortformerConfig::preEncoderDims;
constexpr std::int64_t M = SortformerConfig::melFeatures;

fs::path builtRoot() { return KORVANE_SORTFORMER_MODELS_ROOT; }
fs::path builtModel() { return builtRoot() / "sortformer" / ModelNames::Sortformer::defaultBundle; }

float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

// 112 mel frames whose band b of frame f holds f ÷ 8 + b ÷ 128 (the output
// frame's embedding is then its index plus b ÷ 128 per band).
std::vector<float> rampChunk() {
    std::vector<float> chunk(static_cast<std::size_t>(112 * M));
    for (std::int64_t f = 0; f < 112; ++f) {
        for (std::int64_t b = 0; b < M; ++b) {
            chunk[static_cast<std::size_t>(f * M + b)] =
                static_cast<float>(f / 8) * 0.25f + static_cast<float>(b) / 128.0f;
        }
    }
    return chunk;
}

class SortformerModelFileTest : public ::testing::Test {
protected:
    fs::path bundle(const SortformerModelSet::Options& options) {
        const auto path = scratch.path() / ("Variant" + std::to_string(count++) + ".mlmodelc");
        SortformerModelSet::writeModel(path, options);
        return path;
    }
    platform::ml::testing::ScratchFolder scratch;
    int count = 0;
};

TEST_F(SortformerModelFileTest, OneStepRunsTheChunkWithCacheAndFifo) {
    const auto& config = SortformerConfig::defaultPreset();
    const auto models = SortformerModels::load(config, builtModel(), MLComputeUnits::cpuOnly);
    EXPECT_GE(models.compilationDuration(), 0.0);
    EXPECT_EQ(models.embeddedConfig(), (SortformerModels::EmbeddedConfig{6, 1, 7, 40, 188}));

    std::vector<float> cache(static_cast<std::size_t>(2 * D), 0.0f);
    cache[0] = 2.0f;       // cache frame 0, slot 0
    cache[D + 1] = -1.0f;  // cache frame 1, slot 1
    // A FIFO longer than its array is cut to the array.
    std::vector<float> fifo(static_cast<std::size_t>(41 * D), 0.0f);
    fifo[2] = 3.0f;
    fifo[40 * D + 3] = 9.0f;
    const auto out = models.runMainModel(rampChunk(), 104, cache, 2, fifo, 41, config);
    EXPECT_EQ(out.chunkLength, 13);  // ⌈104 ÷ 8⌉
    ASSERT_EQ(out.predictions.size(), static_cast<std::size_t>(242 * 4));
    ASSERT_EQ(out.chunkEmbeddings.size(), static_cast<std::size_t>(14 * D));
    EXPECT_FLOAT_EQ(out.predictions[0], sigmoid(2.0f));
    EXPECT_FLOAT_EQ(out.predictions[4 + 1], sigmoid(-1.0f));
    EXPECT_FLOAT_EQ(out.predictions[8], 0.5f);  // zero-filled beyond the given frames
    EXPECT_FLOAT_EQ(out.predictions[188 * 4 + 2], sigmoid(3.0f));
    // Chunk frame 5's embedding and prediction rows.
    EXPECT_FLOAT_EQ(out.chunkEmbeddings[5 * D + 3], 1.25f + 3.0f / 128.0f);
    EXPECT_EQ(out.chunkEmbeddings[5 * D + 200], 0.0f);
    EXPECT_FLOAT_EQ(out.predictions[(228 + 5) * 4 + 3], sigmoid(1.25f + 3.0f / 128.0f));

    // A step with an empty cache leaves its array zero.
    const auto empty = models.runMainModel(rampChunk(), 112, {}, 0, {}, 0, config);
    EXPECT_EQ(empty.chunkLength, 14);
    EXPECT_FLOAT_EQ(empty.predictions[0], 0.5f);
    EXPECT_FLOAT_EQ(empty.predictions[188 * 4 + 2], 0.5f);
}

TEST_F(SortformerModelFileTest, OutputsAreFoundUnderEitherNameAndMissingOnesAreNamed) {
    const auto& config = SortformerConfig::defaultPreset();
    // "…_out" names with float16 embeddings.
    const auto halfModels = SortformerModels::load(config, bundle({.outNames = true}), MLComputeUnits::cpuOnly);
    const auto half = halfModels.runMainModel(rampChunk(), 112, {}, 0, {}, 0, config);
    EXPECT_EQ(half.chunkLength, 14);
    EXPECT_EQ(half.chunkEmbeddings.size(), static_cast<std::size_t>(14 * D));
    EXPECT_EQ(half.chunkEmbeddings[5 * D + 3], 1.25f + 3.0f / 128.0f);  // exact in float16
    EXPECT_EQ(half.predictions.size(), static_cast<std::size_t>(242 * 4));

    const auto noPreds = SortformerModels::load(config, bundle({.withoutPredictions = true}), MLComputeUnits::cpuOnly);
    try {
        noPreds.runMainModel(rampChunk(), 112, {}, 0, {}, 0, config);
        ADD_FAILURE() << "ran";
    } catch (const SortformerError& error) {
        EXPECT_EQ(error.kind(), SortformerError::Kind::inferenceFailed);
        EXPECT_STREQ(error.what(), "Inference failed: Missing speaker_preds or speaker_preds_out");
    }

    const auto mismatched = SortformerModels::load(config, bundle({.metadataChunkLen = 340}), MLComputeUnits::cpuOnly);
    EXPECT_EQ(mismatched.embeddedConfig(), (SortformerModels::EmbeddedConfig{340, 1, 7, 40, 188}));
}

TEST_F(SortformerModelFileTest, AGeometryTheStreamCannotRunWithIsRefusedAtLoad) {
    auto config = SortformerConfig::defaultPreset();
    config.chunkLen = 0;  // assigned, so not clamped
    try {
        SortformerModels::load(config, builtModel(), MLComputeUnits::cpuOnly);
        ADD_FAILURE() << "loaded";
    } catch (const SortformerError& error) {
        EXPECT_EQ(error.kind(), SortformerError::Kind::configurationError);
        EXPECT_STREQ(error.what(), "Configuration error: chunkLen must be at least 1 (got 0)");
    }
}

TEST(SortformerModelsTests, EmbeddedGeometryParsesPlainDecimals) {
    const std::map<std::string, std::string, std::less<>> complete = {
        {"chunk_len", "+6"}, {"chunk_left_context", "1"}, {"chunk_right_context", "-7"},
        {"fifo_len", "40"},  {"spkcache_len", "188"},     {"other", "x"}};
    EXPECT_EQ(SortformerModels::parseEmbeddedConfig(complete), (SortformerModels::EmbeddedConfig{6, 1, -7, 40, 188}));
    struct Row {
        const char* key;
        std::optional<std::string> value;  // none removes the key
    };
    const std::vector<Row> broken = {
        {"spkcache_len", std::nullopt},
        {"chunk_len", "6 "},
        {"chunk_len", " 6"},
        {"chunk_len", ""},
        {"chunk_len", "+"},
        {"chunk_len", "+-6"},
        {"fifo_len", "4.0"},
        {"fifo_len", "0x10"},
        {"fifo_len", "99999999999999999999"},
    };
    for (const auto& row : broken) {
        SCOPED_TRACE(std::string(row.key) + "=" + row.value.value_or("<none>"));
        auto metadata = complete;
        if (row.value) {
            metadata[row.key] = *row.value;
        } else {
            metadata.erase(row.key);
        }
        EXPECT_EQ(SortformerModels::parseEmbeddedConfig(metadata), std::nullopt);
    }
    EXPECT_EQ(SortformerModels::parseEmbeddedConfig({}), std::nullopt);
}

TEST(SortformerModelsTests, LargeFp16HeadsRunOnTheCpuOnSmallMachines) {
    const std::uint64_t gib = 1ull << 30;
    const auto small = static_cast<std::uint64_t>(7.9 * static_cast<double>(gib));
    auto palettized = SortformerConfig::highContextV2_1();
    palettized.precision = ModelNames::Sortformer::ModelPrecision::palettized;
    struct Row {
        SortformerConfig config;
        std::uint64_t memory;
        MLComputeUnits units;
    };
    const std::vector<Row> rows = {
        {SortformerConfig::highContextV2_1(), small, MLComputeUnits::cpuOnly},
        {SortformerConfig::highContextV2(), small, MLComputeUnits::cpuOnly},
        {SortformerConfig::highContextV2_1(), 8 * gib, MLComputeUnits::all},
        {palettized, small, MLComputeUnits::all},
        {SortformerConfig::balancedV2(), small, MLComputeUnits::all},
        {SortformerConfig(), small, MLComputeUnits::all},
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(i);
        testing::LogCapture log;
        EXPECT_EQ(SortformerModels::recommendedComputeUnits(rows[i].config, rows[i].memory), rows[i].units);
        const auto messages = log.messages("SortformerModels");
        if (rows[i].units == MLComputeUnits::cpuOnly) {
            ASSERT_EQ(messages.size(), 1u);
            EXPECT_EQ(messages[0].rfind("Loading large fp16 highContextV2", 0), 0u) << messages[0];
            EXPECT_NE(messages[0].find(" head on a 7.9GB device with .cpuOnly"), std::string::npos);
        } else {
            EXPECT_TRUE(messages.empty());
        }
    }
}

class SortformerModelsHubTest : public testing::NetworkTest {
protected:
    SortformerModelsHubTest() {
        served.addFolder(builtRoot() / folderName(Repo::sortformer), "");
        served.publish();
    }

    testing::ScopedHttpRepositoryDownloader network;
    testing::ServedRepository served{server, ModelRegistry::effectiveRepo(remotePath(Repo::sortformer)),
                                     ModelHub::expectedRevision(Repo::sortformer)};
    fs::path root = scratch / "Models";
};

TEST_F(SortformerModelsHubTest, DownloadsTheConfiguredBundleThenLoadsItOffline) {
    for (const auto precision :
         {ModelNames::Sortformer::ModelPrecision::fp16, ModelNames::Sortformer::ModelPrecision::palettized}) {
        auto config = SortformerConfig::defaultPreset();
        config.precision = precision;
        const auto models = SortformerModels::loadFromHuggingFace(config, root, MLComputeUnits::cpuOnly);
        const auto file = ModelNames::Sortformer::fileName(ModelNames::Sortformer::Variant::fastV2_1, precision);
        EXPECT_TRUE(fs::is_directory(root / "sortformer" / file)) << file;
        EXPECT_EQ(models.runMainModel(rampChunk(), 112, {}, 0, {}, 0, config).chunkLength, 14);
    }
    const auto requests = server.requests().size();
    testing::ScopedOfflineMode offline(true);
    const auto models = SortformerModels::loadFromHuggingFace(SortformerConfig::defaultPreset(), root);
    EXPECT_EQ(server.requests().size(), requests);
    EXPECT_TRUE(models.embeddedConfig().has_value());
}

TEST_F(SortformerModelsHubTest, AConfigurationWithoutVariantFailsBeforeAnyRequest) {
    try {
        SortformerModels::loadFromHuggingFace(SortformerConfig(), root);
        ADD_FAILURE() << "loaded";
    } catch (const SortformerError& error) {
        EXPECT_STREQ(error.what(), "Failed to load Sortformer model: Unsupported Sortformer configuration");
    }
    EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace sonvex
