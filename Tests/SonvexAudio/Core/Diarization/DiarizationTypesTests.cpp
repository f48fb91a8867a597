#include "SonvexAudio/Core/Diarization/DiarizationResult.hpp"
#include "SonvexAudio/Core/Diarization/DiarizerConfig.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "Platform/Json/JsonDecoding.hpp"
#include "Platform/Json/JsonWriter.hpp"

namespace sonvex {
namespace {

using platform::json::DecodingError;
using platform::json::Reader;

TEST(DiarizerConfig, Defaults) {
    const auto& config = DiarizerConfig::defaultConfig();
    EXPECT_EQ(config.clusteringThreshold, 0.7f);
    EXPECT_EQ(config.minSpeechDuration, 1.0f);
    EXPECT_EQ(config.minEmbeddingUpdateDuration, 2.0f);
    EXPECT_EQ(config.minSilenceGap, 0.5f);
    EXPECT_EQ(config.numClusters, -1);
    EXPECT_EQ(config.minActiveFramesCount, 10.0f);
    EXPECT_FALSE(config.debugMode);
    EXPECT_EQ(config.chunkDuration, 10.0f);
    EXPECT_EQ(config.chunkOverlap, 0.0f);
    EXPECT_FALSE(config.exposeChunkEmbeddings);
    EXPECT_EQ(config, DiarizerConfig{});
    EXPECT_EQ((DiarizerConfig{.numClusters = 3, .debugMode = true}).toString(),
              "DiarizerConfig(clusteringThreshold: 0.7, minSpeechDuration: 1.0, minEmbeddingUpdateDuration: 2.0, "
              "minSilenceGap: 0.5, numClusters: 3, minActiveFramesCount: 10.0, debugMode: true, chunkDuration: 10.0, "
              "chunkOverlap: 0.0, exposeChunkEmbeddings: false)");
}

TEST(TimedSpeakerSegment, IdentityAndDuration) {
    const TimedSpeakerSegment a("S1", std::vector<float>(256, 0.5f), 1.5f, 4.0f, 0.9f);
    const TimedSpeakerSegment b("S1", std::vector<float>(256, 0.5f), 1.5f, 4.0f, 0.9f);
    EXPECT_NE(a.id, b.id);
    EXPECT_NE(a, b);
    const auto copy = a;
    EXPECT_EQ(copy, a);
    ASSERT_EQ(a.id.size(), 36u);
    for (std::size_t i = 0; i < a.id.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23)
            EXPECT_EQ(a.id[i], '-') << a.id;
        else
            EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(a.id[i])) || (a.id[i] >= 'A' && a.id[i] <= 'F'))
                << a.id;
    }
    EXPECT_EQ(a.durationSeconds(), 2.5f);
    EXPECT_EQ(TimedSpeakerSegment("S2", {}, 4.0f, 1.5f, 0).durationSeconds(), -2.5f);

    const DiarizationResult result{.segments = {a, b}, .speakerDatabase = {{{"S1", {0.5f}}}}};
    EXPECT_EQ(result.segments.size(), 2u);
    EXPECT_FALSE(result.chunkEmbeddings || result.timings);
}

TEST(PipelineTimings, TotalsPercentagesAndBottleneck) {
    const PipelineTimings timings(1, 2, 3, 4, 5, 6);
    EXPECT_EQ(timings.totalInferenceSeconds, 12);
    EXPECT_EQ(timings.totalProcessingSeconds, 21);
    const auto percentages = timings.stagePercentages();
    const std::map<std::string, double> expected = {
        {"Model Compilation", 100.0 * 1 / 21},  {"Audio Loading", 100.0 * 2 / 21},
        {"Segmentation", 100.0 * 3 / 21},       {"Embedding Extraction", 100.0 * 4 / 21},
        {"Speaker Clustering", 100.0 * 5 / 21}, {"Post Processing", 100.0 * 6 / 21},
    };
    ASSERT_EQ(percentages.size(), expected.size());
    for (const auto& [name, percent] : expected) EXPECT_NEAR(percentages.at(name), percent, 1e-12) << name;
    EXPECT_EQ(timings.bottleneckStage(), "Post Processing");

    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::pair<PipelineTimings, const char*> bottlenecks[] = {
        {PipelineTimings(0, 0, 0, 0, 0, 0), "Model Compilation"},
        {PipelineTimings(0, 1, 5, 5, 2, 0), "Segmentation"},
        {PipelineTimings(0, 0, 0, 0, 3, 0), "Speaker Clustering"},
        {PipelineTimings(nan, 1, 2, 3, 4, 5), "Model Compilation"},
        {PipelineTimings(1, nan, 2, nan, 0, 0), "Segmentation"},
    };
    for (const auto& [t, name] : bottlenecks) EXPECT_EQ(t.bottleneckStage(), name);

    EXPECT_TRUE(PipelineTimings(0, 0, 0, 0, 0, 0).stagePercentages().empty());
    EXPECT_TRUE(PipelineTimings(-1, 0, 0, 0, 0, 0).stagePercentages().empty());
    EXPECT_TRUE(PipelineTimings(nan, 0, 0, 0, 0, 0).stagePercentages().empty());
}

TEST(PipelineTimings, JsonKeepsTheDecodedTotals) {
    const PipelineTimings timings(0.5, 0.25, 1, 2, 0.125, 0.1);
    const auto line = platform::json::writeLine(timings.toJson());
    EXPECT_EQ(line, R"({"audioLoadingSeconds":0.25,"embeddingExtractionSeconds":2,"modelCompilationSeconds":0.5,)"
                    R"("postProcessingSeconds":0.1,"segmentationSeconds":1,"speakerClusteringSeconds":0.125,)"
                    R"("totalInferenceSeconds":3.125,"totalProcessingSeconds":3.975})");
    const auto parsed = platform::json::parse(line);
    EXPECT_EQ(PipelineTimings::fromJson(Reader(parsed)), timings);

    auto edited = parsed;
    edited["totalProcessingSeconds"] = 10.0;
    const auto decoded = PipelineTimings::fromJson(Reader(edited));
    EXPECT_EQ(decoded.totalProcessingSeconds, 10.0);
    EXPECT_DOUBLE_EQ(decoded.stagePercentages().at("Segmentation"), 10.0);

    edited.erase("totalInferenceSeconds");
    EXPECT_THROW(PipelineTimings::fromJson(Reader(edited)), DecodingError);
}

TEST(ChunkEmbedding, JsonRoundTripAndRequiredKeys) {
    const ChunkEmbedding chunk{"S2", 3, 1, 30.0, 40.5, {0.1f, -0.9166667f, 1e-05f}, {0.1, -2.5, 1e-300}};
    const auto line = platform::json::writeLine(chunk.toJson());
    EXPECT_EQ(line, R"({"chunkIndex":3,"embedding256":[0.1,-0.9166667,1e-05],"endTimeSeconds":40.5,)"
                    R"("rho128":[0.1,-2.5,1e-300],"speakerId":"S2","speakerIndex":1,"startTimeSeconds":30})");
    const auto parsed = platform::json::parse(line);
    EXPECT_EQ(ChunkEmbedding::fromJson(Reader(parsed)), chunk);

    for (const char* key :
         {"speakerId", "chunkIndex", "speakerIndex", "startTimeSeconds", "endTimeSeconds", "embedding256", "rho128"}) {
        auto json = parsed;
        json.erase(key);
        try {
            ChunkEmbedding::fromJson(Reader(json));
            ADD_FAILURE() << key;
        } catch (const DecodingError& error) {
            EXPECT_EQ(error.kind(), DecodingError::Kind::keyNotFound) << key;
        }
    }
}

}  // namespace
}  // namespace sonvex
