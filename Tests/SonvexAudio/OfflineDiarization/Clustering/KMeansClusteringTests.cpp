/*
 * Checks KMeansClustering against golden transcriptions of its generator and its runs, against
 * degenerate sizes, and against plainRun, a direct restatement of the procedure built here.
 * plainRun fixes what the fast code must reproduce exactly: unit-length vectors, starting
 * centroids from a seeded shuffle, assignment to the strictly nearest centroid, empty clusters
 * reseeded from the generator, and warnings from iteration 82. cluster runs seeded restarts,
 * restart r using seed + r, and keeps the first result of least inertia.
 */
#include "SonvexAudio/OfflineDiarization/Clustering/ClusteringInputError.hpp"
#include "SonvexAudio/OfflineDiarization/Clustering/KMeansClustering.hpp"

#include "Fixtures.hpp"
#include "Tests/Support/Log/LogCapture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace {

using sonvex::ClusteringInputError;
using sonvex::KMeansClustering;
using sonvex::testing::loadFixture;
using sonvex::testing::LogCapture;
using sonvex::testing::rowsOf;
using Rows = sonvex::Matrix<double>;

// Fixture numbers are 64-bit values stored as JSON strings and read back with stoull, which throws
// on text that is not a number.
std::uint64_t parse(const nlohmann::json& text) { return std::stoull(text.get<std::string>()); }

TEST(KMeansClustering, GeneratorReproducesTheTranscribedDraws) {
    const auto fixture = loadFixture("kmeans.json");
    // Raw draws come first. Then each bound drives three bounded draws from the same generator, so
    // one counter walks the bounded list across all bounds: two bounds give six entries, with k
    // running 0…5.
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
        // A negative restart count in a fixture selects a single runOnce, and any other count goes
        // through cluster.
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
    // Empty input gives no labels. k = 0 gives label 0 for every vector and no centroids, and so
    // do three rows with no columns.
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

// Lloyd's algorithm exactly as the clustering defines it, measuring every
// distance with an in-order loop; the clustering's faster assignment step
// must come to the same labels and centroids, ties included.
using VectorRows = std::vector<std::vector<double>>;

// `warnings`, when given, receives the slow-convergence warnings the run logs.
sonvex::KMeansResult plainRun(const VectorRows& vectors, int k, int maxIterations, std::uint64_t seed,
                              std::vector<std::string>* warnings = nullptr) {
    // vectors must be non-empty and k at most n, since front() is read and the first k shuffled
    // points become centroids.
    const std::size_t n = vectors.size();
    const std::size_t d = vectors.front().size();
    VectorRows points;
    for (const auto& v : vectors) {
        double squared = 0.0;
        for (double x : v) squared += x * x;
        const double norm = std::sqrt(squared);
        auto row = v;
        // A vector with norm at most 1e-10 is kept as it is rather than divided by a near-zero
        // norm.
        if (norm > 1e-10) {
            for (double& x : row) x /= norm;
        }
        points.push_back(row);
    }
    const auto distance = [&](const std::vector<double>& a, const std::vector<double>& b) {
        double sum = 0.0;
        for (std::size_t j = 0; j < d; ++j) {
            const double diff = a[j] - b[j];
            sum += diff * diff;
        }
        return sum;
    };
    KMeansClustering::Generator generator(seed);
    std::vector<std::size_t> order(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = i;
    // Position p is swapped with p + next(n - p) while at least two positions remain, which uses n
    // - 1 draws before any reseed draw. The offset must stay below n - p for the index to be
    // valid.
    for (std::size_t p = 0; n - p >= 2; ++p) std::swap(order[p], order[p + generator.next(n - p)]);
    VectorRows centroids;
    for (int c = 0; c < k; ++c) centroids.push_back(points[order[static_cast<std::size_t>(c)]]);
    // previous starts as all zeros, so if the first pass labels every point 0 the run stops at
    // once with the starting centroids.
    std::vector<int> previous(n, 0);
    std::vector<int> labels(n);
    for (int t = 0; t < maxIterations; ++t) {
        for (std::size_t i = 0; i < n; ++i) {
            int best = 0;
            double bestDistance = distance(points[i], centroids[0]);
            // Strict < keeps the lowest-indexed centroid when distances are equal, the tie rule
            // the compass set exercises.
            for (int c = 1; c < k; ++c) {
                const double dc = distance(points[i], centroids[static_cast<std::size_t>(c)]);
                if (dc < bestDistance) {
                    bestDistance = dc;
                    best = c;
                }
            }
            labels[i] = best;
        }
        // On convergence, the centroids returned are the ones that produced these labels, not new
        // ones recomputed from them.
        if (labels == previous) return {labels, Rows::fromRows(centroids)};
        VectorRows sums(static_cast<std::size_t>(k), std::vector<double>(d, 0.0));
        std::vector<std::size_t> counts(static_cast<std::size_t>(k), 0);
        for (std::size_t i = 0; i < n; ++i) {
            const auto c = static_cast<std::size_t>(labels[i]);
            for (std::size_t j = 0; j < d; ++j) sums[c][j] += points[i][j];
            ++counts[c];
        }
        for (std::size_t c = 0; c < static_cast<std::size_t>(k); ++c) {
            // Empty clusters draw a fresh point in cluster order, so every later reseed depends on
            // that order.
            if (counts[c] == 0) {
                centroids[c] = points[generator.next(n)];
                continue;
            }
            for (std::size_t j = 0; j < d; ++j) centroids[c][j] = sums[c][j] / static_cast<double>(counts[c]);
        }
        // The condition first holds at t = 81, so the first warning names iteration 82.
        if (t > 80 && warnings != nullptr) {
            warnings->push_back("K-Means slow convergence at iteration " + std::to_string(t + 1));
        }
        // After the swap previous holds the newest labels. If the limit runs out, those labels are
        // returned with the centroids already recomputed from them.
        previous.swap(labels);
    }
    return {previous, Rows::fromRows(centroids)};
}

TEST(KMeansClustering, AssignmentDecidesLikeTheInOrderDistanceLoop) {
    // Noise, and a symmetric set full of exact ties: the eight compass points
    // on a circle, each several times, so centroids often sit at equal
    // distances from a point.
    std::vector<VectorRows> sets;
    std::mt19937_64 random(11);
    std::normal_distribution<double> normal;
    VectorRows noise(300, std::vector<double>(24));
    for (auto& row : noise) {
        for (double& x : row) x = normal(random);
    }
    sets.push_back(noise);
    // Five copies of eight unit directions 45° apart, plus one point on the third axis: 41 points
    // in three dimensions.
    VectorRows compass;
    for (int repeat = 0; repeat < 5; ++repeat) {
        for (int a = 0; a < 8; ++a) {
            const double angle = a * std::numbers::pi / 4;
            compass.push_back({std::cos(angle), std::sin(angle), 0.0});
        }
    }
    compass.push_back({0.0, 0.0, 1.0});
    sets.push_back(compass);
    for (std::size_t set = 0; set < sets.size(); ++set) {
        for (std::uint64_t seed = 0; seed < 40; ++seed) {
            for (int k : {2, 3, 5, 8, 11}) {
                // Past eight clusters the products take a second group of lanes; a few seeds show it.
                if (k > 8 && seed >= 8) continue;
                SCOPED_TRACE(testing::Message() << "set " << set << " seed " << seed << " k " << k);
                const auto expected = plainRun(sets[set], k, 100, seed);
                const auto actual = KMeansClustering::runOnce(Rows::fromRows(sets[set]), k, 100, seed);
                ASSERT_EQ(actual.labels, expected.labels);
                ASSERT_EQ(actual.centroids, expected.centroids);
            }
        }
    }
}

// The restarts run side by side, in groups; each must still be the run made
// alone, the first of least inertia must win, and the warnings must come in
// run order. Points spread evenly along an arc settle slowly, past the
// iteration that starts the warnings; the noise has enough coordinates for
// the sums' whole vector stretches.
TEST(KMeansClustering, RestartsKeepTheFirstRunOfLeastInertia) {
    std::mt19937_64 random(3);
    std::normal_distribution<double> normal;
    VectorRows noise(300, std::vector<double>(40));
    for (auto& row : noise) {
        for (double& x : row) x = normal(random);
    }
    VectorRows arc;
    for (int i = 0; i < 1000; ++i) {
        const double angle = 1.5 * i / 1000.0;
        arc.push_back({std::cos(angle), std::sin(angle)});
    }
    // Inertia is the sum of squared distances from each normalised vector to its assigned
    // centroid, using the same 1e-10 norm threshold as plainRun.
    const auto inertia = [](const VectorRows& vectors, const sonvex::KMeansResult& result) {
        double sum = 0.0;
        for (std::size_t i = 0; i < vectors.size(); ++i) {
            double squared = 0.0;
            for (double x : vectors[i]) squared += x * x;
            const double norm = std::sqrt(squared);
            const auto centroid = result.centroids[static_cast<std::size_t>(result.labels[i])];
            double distance = 0.0;
            for (std::size_t j = 0; j < vectors[i].size(); ++j) {
                const double diff = (norm > 1e-10 ? vectors[i][j] / norm : vectors[i][j]) - centroid[j];
                distance += diff * diff;
            }
            sum += distance;
        }
        return sum;
    };
    std::size_t slowRuns = 0;
    for (const auto& [name, vectors, k, restarts] :
         {std::tuple{"noise", noise, 5, 3}, std::tuple{"noise", noise, 5, 20}, std::tuple{"arc", arc, 10, 20}}) {
        SCOPED_TRACE(testing::Message() << name << " restarts " << restarts);
        std::vector<std::string> warnings;
        sonvex::KMeansResult expected;
        double best = std::numeric_limits<double>::max();
        // Restart r is rebuilt with seed 9 + r, and strict < keeps the earliest of equally good
        // runs. Warnings build up in restart order, and slowRuns counts the restarts that logged
        // any.
        for (int r = 0; r < restarts; ++r) {
            const std::size_t before = warnings.size();
            auto run = plainRun(vectors, k, 100, 9 + static_cast<std::uint64_t>(r), &warnings);
            slowRuns += warnings.size() > before ? 1 : 0;
            const double value = inertia(vectors, run);
            if (value < best) {
                best = value;
                expected = std::move(run);
            }
        }
        LogCapture log;
        const auto actual = KMeansClustering::cluster(Rows::fromRows(vectors), k, 100, restarts, 9);
        EXPECT_EQ(actual.labels, expected.labels);
        EXPECT_EQ(actual.centroids, expected.centroids);
        EXPECT_EQ(log.messages("KMeansClustering"), warnings);
    }
    // The count spans all three configurations, so the warning order above is checked only if more
    // than three runs actually reach the warning iteration.
    EXPECT_GT(slowRuns, 3u);
}

TEST(KMeansClustering, RejectsNegativeIterations) {
    // -1 iterations is rejected, while 0 is accepted, as the degenerate cases show.
    EXPECT_THROW(KMeansClustering::runOnce(Rows{{1.0}, {2.0}, {3.0}}, 2, -1, 0), ClusteringInputError);
}

}  // namespace
