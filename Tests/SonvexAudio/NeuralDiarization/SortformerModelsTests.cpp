// The streaming Sortformer model wrapper on the project's own tiny models:
// from a file, through the hub from a served repository, then offline.

#include "Platform/ML/MLModel.hpp"
#include "Platform/ML/MLModelError.hpp"
#include "SonvexAudio/Hub/ModelHub.hpp"
#include "SonvexAudio/NeuralDiarization/SortformerError.hpp"
#include "SonvexAudio/NeuralDiarization/SortformerModels.hpp"
#include "SortformerTestSupport.hpp"
#include "Tests/Support/HubNetwork/NetworkTestSupport.hpp"
#include "Tools/Nemotron3Models/Nemotron3ModelSet.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

namespace sonvex {
namespace {

namespace fs = std::filesystem;
using platform::ml::MLComputeUnits;

// D is the width of one embedding row and M of one mel frame; both serve as row strides in the
// flat frame-major buffers below.
constexpr std::int64_t D = SortformerConfig::preEncoderDims;
constexpr std::int64_t M = SortformerConfig::melFeatures;

// 112 mel frames in which every frame sounds like the low voice: its bands
// (110 and 220 Hz) at -3, everything else at -10.
std::vector<float> lowVoiceChunk() {
    const auto bands = korvane::tools::Nemotron3ModelSet::bands();
    // Frame-major layout: band b of frame f lives at f × M + b.
    std::vector<float> chunk(static_cast<std::size_t>(112 * M), -10.0f);
    for (std::int64_t f = 0; f < 112; ++f) {
        chunk[static_cast<std::size_t>(f * M + bands[0])] = -3.0f;
        chunk[static_cast<std::size_t>(f * M + bands[2])] = -3.0f;
    }
    return chunk;
}

// One embedding frame whose first two dimensions are the given voice levels.
std::vector<float> frame(float low, float high) {
    std::vector<float> values(static_cast<std::size_t>(D), 0.0f);
    values[0] = low;
    values[1] = high;
    return values;
}

// Concatenates rows in order into the flat buffer runMainModel takes for cache and FIFO.
std::vector<float> frames(std::initializer_list<std::vector<float>> list) {
    std::vector<float> values;
    for (const auto& f : list) values.insert(values.end(), f.begin(), f.end());
    return values;
}

// Each test gets a VariantFolder whose write() produces model copies with renamed or missing
// outputs or altered metadata.
class SortformerModelFileTest : public ::testing::Test {
protected:
    sortformer_test::VariantFolder variants;
};

TEST_F(SortformerModelFileTest, OneStepGathersTheValidCacheAndFifoRowsBeforeTheChunk) {
    const auto& config = SortformerConfig::defaultPreset();
    const auto models = SortformerModels::load(config, sortformer_test::builtModel(), MLComputeUnits::cpuOnly);
    EXPECT_GE(models.compilationDuration(), 0.0);
    // The fields follow the metadata keys chunk_len, chunk_left_context, chunk_right_context,
    // fifo_len and spkcache_len, as the parsing test below shows.
    EXPECT_EQ(models.embeddedConfig(), (SortformerModels::EmbeddedConfig{6, 1, 7, 40, 188}));

    const auto low = frame(-3.0f, -10.0f);
    const auto high = frame(-10.0f, -3.0f);
    // Two valid cache rows, then a third the length leaves out; a FIFO
    // longer than its array is cut to the array.
    const auto cache = frames({low, high, high});
    auto fifo = frames({high, low, high});
    fifo.resize(static_cast<std::size_t>(41 * D), 9.0f);
    // 104, 2 and 3 count the valid mel frames, cache rows and FIFO rows within the larger buffers
    // passed.
    const auto out = models.runMainModel(lowVoiceChunk(), 104, cache, 2, fifo, 3, config);
    EXPECT_EQ(out.chunkLength, 13);  // ⌈104 ÷ 8⌉
    // 242 rows are the 188-row cache array, the 40-row FIFO array and 14 chunk rows (112 ÷ 8),
    // with four speaker slots each; the embeddings keep all 14 rows although only 13 are valid.
    ASSERT_EQ(out.predictions.size(), static_cast<std::size_t>(242 * 4));
    ASSERT_EQ(out.chunkEmbeddings.size(), static_cast<std::size_t>(14 * D));
    // Embedding: the two voices' bands, the mean of all bands, then zeros.
    EXPECT_EQ(out.chunkEmbeddings[5 * D + 0], -3.0f);
    EXPECT_EQ(out.chunkEmbeddings[5 * D + 1], -10.0f);
    // (2 × −3 + 126 × −10) ÷ 128 = −9.890625, which fixes a mel frame at 128 bands.
    EXPECT_EQ(out.chunkEmbeddings[5 * D + 2], -9.890625f);
    EXPECT_EQ(out.chunkEmbeddings[5 * D + 3], 0.0f);
    const auto p = [&](std::int64_t row, std::int64_t slot) { return out.predictions[row * 4 + slot]; };
    // Rows: cache low, cache high, FIFO high, low, high, 14 chunk rows (low
    // voice), then zero rows.
    const std::vector<int> voices = {0, 1, 1, 0, 1};
    // The valid cache and FIFO rows sit back to back at the top, so the chunk rows start at row 5.
    for (std::int64_t row = 0; row < 5 + 14; ++row) {
        const int voice = row < 5 ? voices[static_cast<std::size_t>(row)] : 0;
        EXPECT_GT(p(row, voice), 0.99f) << row;
        EXPECT_LT(p(row, 1 - voice), 0.01f) << row;
        EXPECT_LT(p(row, 2), 0.001f);
        EXPECT_LT(p(row, 3), 0.001f);
    }
    // Row 19 is the first padding row and 241 the last row of all.
    EXPECT_LT(p(19, 0), 0.5f);
    EXPECT_LT(p(241, 0), 0.5f);

    // Without cache and FIFO the chunk rows come first, and their numbers
    // move a little with the state the model is given.
    const auto empty = models.runMainModel(lowVoiceChunk(), 112, {}, 0, {}, 0, config);
    EXPECT_EQ(empty.chunkLength, 14);
    EXPECT_GT(empty.predictions[0], 0.99f);
    EXPECT_NE(empty.predictions[0], p(5, 0));
    // Row 14 directly follows the 14 chunk rows and is padding.
    EXPECT_LT(empty.predictions[14 * 4], 0.5f);
}

TEST_F(SortformerModelFileTest, OutputsAreFoundUnderEitherNameAndMissingOnesAreNamed) {
    const auto& config = SortformerConfig::defaultPreset();
    // "…_out" names with float16 embeddings.
    const auto halfModels = SortformerModels::load(config, variants.write({.outNames = true}), MLComputeUnits::cpuOnly);
    const auto half = halfModels.runMainModel(lowVoiceChunk(), 112, {}, 0, {}, 0, config);
    EXPECT_EQ(half.chunkLength, 14);
    EXPECT_EQ(half.chunkEmbeddings.size(), static_cast<std::size_t>(14 * D));
    EXPECT_EQ(half.chunkEmbeddings[5 * D + 2], -9.890625f);  // exact in float16
    EXPECT_EQ(half.predictions.size(), static_cast<std::size_t>(242 * 4));

    const auto noPreds =
        SortformerModels::load(config, variants.write({.withoutPredictions = true}), MLComputeUnits::cpuOnly);
    // A model lacking the prediction output still loads, then fails on its first run.
    try {
        noPreds.runMainModel(lowVoiceChunk(), 112, {}, 0, {}, 0, config);
        ADD_FAILURE() << "ran";
    } catch (const SortformerError& error) {
        EXPECT_EQ(error.kind(), SortformerError::Kind::inferenceFailed);
        EXPECT_STREQ(error.what(), "Inference failed: Missing speaker_preds or speaker_preds_out");
    }

    const auto mismatched =
        SortformerModels::load(config, variants.write({.metadataChunkLen = 340}), MLComputeUnits::cpuOnly);
    // load accepts a file whose chunk_len disagrees with the config and reports the file's value
    // unchanged.
    EXPECT_EQ(mismatched.embeddedConfig(), (SortformerModels::EmbeddedConfig{340, 1, 7, 40, 188}));
}

TEST_F(SortformerModelFileTest, AGeometryTheStreamCannotRunWithIsRefusedAtLoad) {
    auto config = SortformerConfig::defaultPreset();
    config.chunkLen = 0;  // assigned, so not clamped
    // Geometry is checked in load, before any run, and the message quotes the offending value.
    try {
        SortformerModels::load(config, sortformer_test::builtModel(), MLComputeUnits::cpuOnly);
        ADD_FAILURE() << "loaded";
    } catch (const SortformerError& error) {
        EXPECT_EQ(error.kind(), SortformerError::Kind::configurationError);
        EXPECT_STREQ(error.what(), "Configuration error: chunkLen must be at least 1 (got 0)");
    }
}

TEST(SortformerModelsTests, EmbeddedGeometryParsesPlainDecimals) {
    // An optional leading + or - is accepted and unknown keys are ignored.
    const std::map<std::string, std::string, std::less<>> complete = {
        {"chunk_len", "+6"}, {"chunk_left_context", "1"}, {"chunk_right_context", "-7"},
        {"fifo_len", "40"},  {"spkcache_len", "188"},     {"other", "x"}};
    EXPECT_EQ(SortformerModels::parseEmbeddedConfig(complete), (SortformerModels::EmbeddedConfig{6, 1, -7, 40, 188}));
    struct Row {
        const char* key;
        std::optional<std::string> value;  // none removes the key
    };
    // Each row breaks one value or drops a required key: surrounding spaces, empty, bare or
    // doubled signs, decimals, hex and a 20-digit number beyond the int64 range all give nullopt.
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
    // 7.9 GiB falls below the cut-off and 8 GiB does not, so the limit lies between them.
    const auto small = static_cast<std::uint64_t>(7.9 * static_cast<double>(gib));
    auto palettized = SortformerConfig::highContextV2_1();
    palettized.precision = ModelNames::Sortformer::ModelPrecision::palettized;
    struct Row {
        SortformerConfig config;
        std::uint64_t memory;
        MLComputeUnits units;
    };
    // Only the two fp16 highContextV2 presets on the small machine drop to cpuOnly; palettized
    // weights, other presets and the default-constructed config keep all units.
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
        // Messages are read from the SortformerModels log category; each cpuOnly choice logs
        // exactly one message naming the preset, memory and units, and other choices log nothing.
        const auto messages = log.messages("SortformerModels");
        if (rows[i].units == MLComputeUnits::cpuOnly) {
            ASSERT_EQ(messages.size(), 1u);
            // rfind from position 0 tests that the message starts with the prefix.
            EXPECT_EQ(messages[0].rfind("Loading large fp16 highContextV2", 0), 0u) << messages[0];
            EXPECT_NE(messages[0].find(" head on a 7.9GB device with .cpuOnly"), std::string::npos);
        } else {
            EXPECT_TRUE(messages.empty());
        }
    }
}

class SortformerModelsHubTest : public testing::NetworkTest {
protected:
    // Members are initialised before the constructor body, so served, built on the base's server,
    // is ready here; the folder is added before publish.
    SortformerModelsHubTest() {
        served.addFolder(sortformer_test::builtRepository(), "");
        served.publish();
    }

    testing::ScopedHttpRepositoryDownloader network;
    // Serves under the repository path and revision the hub computes for Repo::sortformer.
    testing::ServedRepository served{server, ModelRegistry::effectiveRepo(remotePath(Repo::sortformer)),
                                     ModelHub::expectedRevision(Repo::sortformer)};
    fs::path root = scratch / "Models";
};

TEST_F(SortformerModelsHubTest, DownloadsTheConfiguredBundleThenLoadsItOffline) {
    for (const auto precision :
         {ModelNames::Sortformer::ModelPrecision::fp16, ModelNames::Sortformer::ModelPrecision::palettized}) {
        auto config = SortformerConfig::defaultPreset();
        config.precision = precision;
        // The default preset resolves to the fastV2_1 variant, and each precision is downloaded
        // into its own folder under root/sortformer.
        const auto models = SortformerModels::loadFromHuggingFace(config, root, MLComputeUnits::cpuOnly);
        const auto file = ModelNames::Sortformer::fileName(ModelNames::Sortformer::Variant::fastV2_1, precision);
        EXPECT_TRUE(fs::is_directory(root / "sortformer" / file)) << file;
        EXPECT_EQ(models.runMainModel(lowVoiceChunk(), 112, {}, 0, {}, 0, config).chunkLength, 14);
    }
    const auto requests = server.requests().size();
    // With offline mode on, this load must come from the files already under root, making no
    // request.
    testing::ScopedOfflineMode offline(true);
    const auto models = SortformerModels::loadFromHuggingFace(SortformerConfig::defaultPreset(), root);
    EXPECT_EQ(server.requests().size(), requests);
    EXPECT_TRUE(models.embeddedConfig().has_value());
}

TEST_F(SortformerModelsHubTest, AConfigurationWithoutVariantFailsBeforeAnyRequest) {
    try {
        // A default-constructed config names no variant, so loading fails before the downloader is
        // reached.
        SortformerModels::loadFromHuggingFace(SortformerConfig(), root);
        ADD_FAILURE() << "loaded";
    } catch (const SortformerError& error) {
        EXPECT_STREQ(error.what(), "Failed to load Sortformer model: Unsupported Sortformer configuration");
    }
    EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace sonvex
