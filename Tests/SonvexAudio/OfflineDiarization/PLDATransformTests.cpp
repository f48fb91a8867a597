/*
 * Tests for the PLDA projection, using a tiny model graph in place of a real one, and for the
 * cosine score on rho vectors. The fake model doubles the first 128 of 256 inputs and accepts at
 * most 32 rows per call, so projecting 65 embeddings must span several calls and keep row order.
 * The other tests cover size errors, a missing output name, a stop request that was already made,
 * and zero-score edge cases.
 */
#include <cmath>
#include <stop_token>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/ML/Builder/GraphBuilder.hpp"
#include "Platform/ML/MLModel.hpp"
#include "Platform/System/PlatformError.hpp"
#include "SonvexAudio/OfflineDiarization/OfflineDiarizationError.hpp"
#include "SonvexAudio/OfflineDiarization/PLDATransform.hpp"

namespace sonvex {
namespace {

using platform::ml::GraphBuilder;
using platform::ml::MLMultiArrayDataType;
using platform::ml::MLSizeRange;

// rho = twice the first 128 values of each embedding.
std::shared_ptr<platform::ml::MLModel> fakePldaRho(const std::string& outputName = "rho") {
    // The input accepts 1 to 32 rows of exactly 256 columns; larger inputs have to be split by the
    // caller.
    GraphBuilder graph;
    const auto embedding = graph.addRangeInput("embedding", MLMultiArrayDataType::float32, {1, 256},
                                               {MLSizeRange::between(1, 32), MLSizeRange::between(256, 256)});
    // Takes columns 0 to 127 along axis 1 and multiplies them by 2. The output name is set by the
    // caller so a mismatching name can be tested.
    graph.addOutput(outputName, graph.mul(graph.slice(embedding, {1}, {0}, {128}), graph.scalar(2.0f)));
    return graph.makeModel();
}

// Entry d of embedding index is index * 1000 + d, so every value shows which row and column it
// came from.
std::vector<float> embeddingNumbered(int index) {
    std::vector<float> embedding(256);
    for (int d = 0; d < 256; ++d) embedding[static_cast<std::size_t>(d)] = static_cast<float>(index * 1000 + d);
    return embedding;
}

TEST(PLDATransformTests, ProjectsEveryEmbeddingInOrderAcrossBatches) {
    const PLDATransform transform(fakePldaRho(), {0.5, 0.25});
    EXPECT_EQ(transform.phiParameters(), (std::vector<double>{0.5, 0.25}));
    Matrix<float> embeddings;
    // 65 rows exceed the 32-row input limit, so the rows are checked for coming back in input
    // order.
    for (int index = 0; index < 65; ++index) embeddings.appendRow(embeddingNumbered(index));
    const auto rows = transform.transform(embeddings).toRows();
    ASSERT_EQ(rows.size(), 65u);
    for (int index = 0; index < 65; ++index) {
        ASSERT_EQ(rows[static_cast<std::size_t>(index)].size(), 128u);
        EXPECT_EQ(rows[static_cast<std::size_t>(index)][0], 2.0 * index * 1000);
        EXPECT_EQ(rows[static_cast<std::size_t>(index)][127], 2.0 * (index * 1000 + 127));
    }
    // A copy shares the model and projects alike.
    const PLDATransform copy = transform;
    // The single-vector form must match row 40 of the batched result.
    EXPECT_EQ(copy.transform(embeddingNumbered(40)), rows[40]);
    // An empty matrix yields an empty result.
    EXPECT_TRUE(transform.transform(Matrix<float>{}).empty());
}

TEST(PLDATransformTests, RefusesWrongSizesMissingOutputsAndStops) {
    // Empty phi parameters are accepted by the constructor.
    const PLDATransform transform(fakePldaRho(), {});
    try {
        (void)transform.transform(Matrix<float>(3, 255));
        FAIL();
    } catch (const OfflineDiarizationError& error) {
        EXPECT_EQ(std::string(error.what()), "Invalid configuration: Expected 256-dim embeddings, got 255");
    }
    try {
        (void)transform.transform(std::vector<float>(300));
        FAIL();
    } catch (const OfflineDiarizationError& error) {
        EXPECT_EQ(std::string(error.what()), "Invalid configuration: Expected 256-dim embedding, got 300");
    }
    // The model runs but has no output named rho, which is reported as a processing failure.
    try {
        (void)PLDATransform(fakePldaRho("other"), {}).transform(embeddingNumbered(1));
        FAIL();
    } catch (const OfflineDiarizationError& error) {
        EXPECT_EQ(std::string(error.what()), "Processing failed: PldaRho model did not produce rho output");
    }
    // The stop is requested before the call, which then throws a cancellation error.
    std::stop_source stop;
    stop.request_stop();
    EXPECT_THROW((void)transform.transform(embeddingNumbered(1), stop.get_token()), platform::CancellationError);
}

// a and b at 45 degrees give 1/√2. A zero vector scores 0. An identical pair of length 64 also
// scores 0, as does a 128-long vector paired with a 127-long one.
TEST(PLDATransformTests, ScoreIsTheCosineOfTwoRhoVectors) {
    std::vector<double> a(128, 0.0), b(128, 0.0);
    a[0] = 1.0;
    b[0] = 1.0;
    b[1] = 1.0;
    EXPECT_NEAR(PLDATransform::score(a, b), 1.0 / std::sqrt(2.0), 1e-12);
    EXPECT_EQ(PLDATransform::score(a, std::vector<double>(128, 0.0)), 0.0);
    EXPECT_EQ(PLDATransform::score(std::vector<double>(64, 1.0), std::vector<double>(64, 1.0)), 0.0);
    EXPECT_EQ(PLDATransform::score(a, std::vector<double>(127, 1.0)), 0.0);
}

}  // namespace
}  // namespace sonvex
