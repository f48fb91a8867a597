#include "SonvexAudio/OfflineDiarization/Clustering/ClusteringInputError.hpp"
#include "SonvexAudio/OfflineDiarization/Clustering/KMeansClustering.hpp"

#include "Fixtures.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using sonvex::ClusteringInputError;
using sonvex::KMeansClustering;
using sonvex::testing::loadFixture;
using sonvex::testing::rowsOf;
using Rows = sonvex::Matrix<double>;

std::uint64_t parse(const nlohmann::json& text) { return std::stoull(text.get<std::string>()); }

TEST(KMeansClustering, GeneratorReproducesTheTranscribedDraws) {
    const auto fixture = loadFixture("kmeans.json");
    for (const auto& c : fixture["generator"]) {
        SCOPED_TRACE("seed " + c["seed"].get<std::string>());
        KMeansClustering::Generator generator(parse(c["seed"]));
        for (const auto& raw : c["raw"]) EXPECT_EQ(generator.next(), parse(raw));
        std::size_t k = 0;
        for (const auto& bound : c["bounds"]) {
            for (int repeat = 0; repeat < 3; ++repeat, ++k) {
                EXPECT_EQ(generator.next(parse(bound)), parse(c["bounded"][k])) << "bound " << bound.get<std::string>();
            }
        }
    }
}

TEST(KMeansClustering, RunsMatchTheTranscription) {
    const auto fixture = loadFixture("kmeans.json");
    for (const auto& c : fixture["runs"]) {
        SCOPED_TRACE(c["name"].get<std::string>());
        const auto d = c["d"].get<std::size_t>();
        const Rows vectors = rowsOf(c["vectors"], d);
        const int k = c["k"].get<int>();
        const int maxIterations = c["maxIterations"].get<int>();
        const int restarts = c["restarts"].get<int>();
        const auto seed = c["seed"].get<std::uint64_t>();
        const auto result = restarts < 0 ? KMeansClustering::runOnce(vectors, k, maxIterations, seed)
                                         : KMeansClustering::cluster(vectors, k, maxIterations, restarts, seed);
        EXPECT_EQ(result.labels, c["labels"].get<std::vector<int>>());
        const Rows expected = rowsOf(c["centroids"], d);
        ASSERT_EQ(result.centroids.rows(), expected.rows());
        for (std::size_t r = 0; r < expected.rows(); ++r) {
            ASSERT_EQ(result.centroids[r].size(), d);
            for (std::size_t j = 0; j < d; ++j) EXPECT_NEAR(result.centroids[r][j], expected[r][j], 1e-12);
        }
    }
}

TEST(KMeansClustering, DegenerateSizes) {
    const Rows three = {{3.0, 4.0}, {0.0, 2.0}, {1.0, 1.0}};
    // k ≥ n: every vector its own cluster, the vectors themselves (not
    // normalised) as centroids.
    for (int restarts : {1, 10}) {
        const auto all = KMeansClustering::cluster(three, 3, 100, restarts, 0);
        EXPECT_EQ(all.labels, (std::vector<int>{0, 1, 2}));
        EXPECT_EQ(all.centroids, three);
    }
    EXPECT_TRUE(KMeansClustering::cluster(Rows{}, 2, 100, 10, 0).labels.empty());
    const auto noClusters = KMeansClustering::cluster(three, 0, 100, 10, 0);
    EXPECT_EQ(noClusters.labels, (std::vector<int>{0, 0, 0}));
    EXPECT_TRUE(noClusters.centroids.empty());
    const auto noDimensions = KMeansClustering::runOnce(Rows(3, 0), 2, 100, 0);
    EXPECT_EQ(noDimensions.labels, (std::vector<int>{0, 0, 0}));
    EXPECT_TRUE(noDimensions.centroids.empty());

    // No iterations: the zero labelling with the initial centroids, which are
    // normalised input vectors.
    const auto untouched = KMeansClustering::runOnce(three, 2, 0, 9);
    EXPECT_EQ(untouched.labels, (std::vector<int>{0, 0, 0}));
    ASSERT_EQ(untouched.centroids.rows(), 2u);
    for (const auto centroid : untouched.centroids) {
        EXPECT_NEAR(centroid[0] * centroid[0] + centroid[1] * centroid[1], 1.0, 1e-12);
    }
}

TEST(KMeansClustering, RejectsNegativeIterations) {
    EXPECT_THROW(KMeansClustering::runOnce(Rows{{1.0}, {2.0}, {3.0}}, 2, -1, 0), ClusteringInputError);
}

}  // namespace
