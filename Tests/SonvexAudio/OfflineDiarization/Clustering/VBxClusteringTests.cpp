/*
 * Tests VBx clustering and its output helpers by comparing against reference values, probing
 * degenerate inputs, checking the speaker-count bounds step and checking logSumExp at its edges.
 * Each VBx case builds a VBxClustering from settings and a psi vector, then calls run with feature
 * rows and one warm-start label per row. The bounds tests feed a hand-built VBxOutput to
 * enforceSpeakerCountBounds and expect KMeans re-clustering whenever a count falls outside the
 * bounds. LogCapture records what each call logs, so exact message text and line counts are part
 * of every expectation.
 */
#include "SonvexAudio/OfflineDiarization/Clustering/KMeansClustering.hpp"
#include "SonvexAudio/OfflineDiarization/Clustering/VBxClustering.hpp"

#include "Fixtures.hpp"
#include "Tests/Support/Log/LogCapture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

namespace {

using sonvex::KMeansClustering;
using sonvex::SpeakerCountConstraints;
using sonvex::VBxClustering;
using sonvex::VBxOutput;
using sonvex::testing::loadFixture;
using sonvex::testing::LogCapture;
using sonvex::testing::rowsOf;
using Rows = sonvex::Matrix<double>;

// Builds count identical rows, so every frame gets the same responsibilities and the same argmax
// column.
Rows repeatedRow(std::size_t count, const std::vector<double>& row) {
    Rows rows;
    for (std::size_t i = 0; i < count; ++i) rows.appendRow(row);
    return rows;
}

// Each gamma row holds one frame's responsibilities over the clusters, and pi holds the mixture
// weights, so each must sum to one within 1e-12.
void expectDistributions(const VBxOutput& out) {
    for (const auto& row : out.gamma) {
        EXPECT_NEAR(std::accumulate(row.begin(), row.end(), 0.0), 1.0, 1e-12);
    }
    EXPECT_NEAR(std::accumulate(out.pi.begin(), out.pi.end(), 0.0), 1.0, 1e-12);
}

// Each fixture case supplies settings, psi, flattened features of width d, warm-start labels and
// the expected gamma, pi, ELBO trace and hard labels.
TEST(VBxClustering, MatchesTheNumpyTranscription) {
    for (const auto& c : loadFixture("vbx.json")) {
        SCOPED_TRACE(c["name"].get<std::string>());
        const auto d = c["d"].get<std::size_t>();
        const auto labels = c["labels"].get<std::vector<int>>();
        VBxClustering::Settings settings;
        settings.maxIterations = c["maxIterations"].get<int>();
        settings.convergenceTolerance = c["tolerance"].get<double>();
        settings.warmStartFa = c["fa"].get<double>();
        settings.warmStartFb = c["fb"].get<double>();
        const VBxClustering vbx(settings, c["psi"].get<std::vector<double>>());

        const VBxOutput out = vbx.run(rowsOf(c["features"], d), labels);

        const auto pi = c["pi"].get<std::vector<double>>();
        // The fixture stores gamma flat, and it is reshaped with one column per cluster, which is
        // pi.size().
        const Rows gamma = rowsOf(c["gamma"], pi.size());
        const auto elbos = c["elbos"].get<std::vector<double>>();
        ASSERT_EQ(out.numClusters, static_cast<int>(pi.size()));
        ASSERT_EQ(out.gamma.rows(), gamma.rows());
        for (std::size_t n = 0; n < gamma.rows(); ++n) {
            ASSERT_EQ(out.gamma[n].size(), pi.size());
            for (std::size_t s = 0; s < pi.size(); ++s) EXPECT_NEAR(out.gamma[n][s], gamma[n][s], 1e-9);
        }
        ASSERT_EQ(out.pi.size(), pi.size());
        for (std::size_t s = 0; s < pi.size(); ++s) EXPECT_NEAR(out.pi[s], pi[s], 1e-9);
        ASSERT_EQ(out.elbos.size(), elbos.size());
        for (std::size_t t = 0; t < elbos.size(); ++t) {
            // The tolerance is relative for large ELBOs and absolute below one: for an ELBO of
            // -2500 it is 2.5e-6, for -0.3 it is 1e-9.
            EXPECT_NEAR(out.elbos[t], elbos[t], 1e-9 * std::max(1.0, std::fabs(elbos[t])));
            if (t > 0) {
                // Besides matching the reference, the ELBO trace must never fall by more than 1e-9
                // from one iteration to the next.
                EXPECT_GE(out.elbos[t], out.elbos[t - 1] - 1e-9) << "iteration " << t;
            }
        }
        // hardClusters wraps a single labelling in an outer vector, so the expected labels are
        // wrapped the same way.
        EXPECT_EQ(out.hardClusters, (std::vector<std::vector<int>>{c["hard"].get<std::vector<int>>()}));
        // run alone leaves the re-clustering fields untouched; only enforceSpeakerCountBounds
        // fills centroids, wasAdjusted and originalClusterCount.
        EXPECT_TRUE(out.centroids.empty());
        EXPECT_FALSE(out.wasAdjusted);
        EXPECT_FALSE(out.originalClusterCount.has_value());
        expectDistributions(out);
    }
}

// All four labels are 4, yet the output has one cluster: the debug histogram reports label 4 seen
// 4 times, and gamma becomes a 4×1 matrix of ones.
TEST(VBxClustering, OneWarmStartClusterConvergesOnTheSecondIteration) {
    const Rows features = {{0.3, -1.2, 0.8}, {1.1, 0.4, -0.2}, {-0.7, 0.9, 0.5}, {0.2, 0.1, -1.5}};
    LogCapture log;
    const VBxOutput out = VBxClustering({}, {1.0, 2.0, 0.5}).run(features, {4, 4, 4, 4});
    EXPECT_EQ(out.numClusters, 1);
    EXPECT_EQ(out.gamma, Rows(4, 1, 1.0));
    EXPECT_EQ(out.pi, std::vector<double>{1.0});
    // The first iteration gives the first ELBO, and the second, finding no change, stops the loop,
    // so the trace has two entries.
    EXPECT_EQ(out.elbos.size(), 2u);
    EXPECT_EQ(out.hardClusters, (std::vector<std::vector<int>>{{0, 0, 0, 0}}));
    EXPECT_EQ(log.lines("debug"),
              (std::vector<std::string>{"OfflineVBx debug: VBx warm start clusters: 1 histogram: [4: 4]",
                                        "OfflineVBx debug: VBx mixture weights – min: 1.0, max: 1.0, count: 1"}));
}

// An empty matrix and two rows without coordinates both count as empty input, and both give zero
// clusters.
TEST(VBxClustering, EmptyInputGivesTheEmptyOutput) {
    LogCapture log;
    const VBxClustering vbx({}, {});
    for (const Rows& features : {Rows{}, Rows{{}, {}}}) {
        const VBxOutput out = vbx.run(features, {0, 0});
        EXPECT_TRUE(out.gamma.empty() && out.pi.empty() && out.hardClusters.empty() && out.elbos.empty());
        EXPECT_EQ(out.numClusters, 0);
    }
    // The capture spans both runs, yet it must hold exactly one error line.
    EXPECT_EQ(log.lines(), std::vector<std::string>{"OfflineVBx error: VBx received empty feature vectors"});
}

// Rows alternate an offset of -0.8 and +0.8 on top of a sine pattern, matching the alternating
// labels, so the two clusters are distinct.
TEST(VBxClustering, PsiOfTheWrongLengthFallsBackToOnes) {
    Rows features(6, 128);
    for (std::size_t n = 0; n < features.rows(); ++n) {
        for (std::size_t j = 0; j < 128; ++j)
            features[n][j] = std::sin(0.37 * double(n * 128 + j)) + (n % 2 ? 0.8 : -0.8);
    }
    const std::vector<int> labels = {0, 1, 0, 1, 0, 1};
    LogCapture log;
    // A psi of length 129 cannot pair with 128-wide features, so run logs a warning and uses ones
    // instead.
    const VBxOutput wrong = VBxClustering({}, std::vector<double>(129, 3.0)).run(features, labels);
    EXPECT_EQ(log.lines("warning"),
              std::vector<std::string>{"OfflineVBx warning: PLDA psi dimension (129) mismatches rho "
                                       "dimension (128); falling back to identity"});
    const VBxOutput ones = VBxClustering({}, std::vector<double>(128, 1.0)).run(features, labels);
    // The fallback must give results bitwise equal to an explicit all-ones psi.
    EXPECT_EQ(wrong.gamma, ones.gamma);
    EXPECT_EQ(wrong.elbos, ones.elbos);
}

TEST(VBxClustering, InputTheIterationCannotTakeFallsBackToTheWarmStart) {
    struct Case {
        const char* name;
        Rows features;
        std::vector<int> labels;
        std::string error;
    };
    // Four labels for three feature rows make the preparation step fail, and run returns the warm
    // start instead of iterating.
    const std::vector<Case> cases = {
        {"more labels than features",
         {{1.0, 0.0}, {0.0, 1.0}, {0.5, 0.5}},
         {1, 0, 1, 0},
         "VBx received 4 warm-start labels for 3 feature vectors"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        const VBxOutput out = VBxClustering({}, {1.0, 1.0}).run(c.features, c.labels);
        // The message nests the preparation failure inside the general processing error.
        EXPECT_EQ(log.lines("error"),
                  std::vector<std::string>{"OfflineVBx error: VBx failed to prepare BLAS arguments: "
                                           "ASR processing failed: " +
                                           c.error});
        // Gamma is one-hot on the labels of the three feature rows (1, 0, 1). The expected pi of
        // {0.5, 0.5} matches counting all four labels, two of each.
        EXPECT_EQ(out.gamma, (Rows{{0.0, 1.0}, {1.0, 0.0}, {0.0, 1.0}}));
        EXPECT_EQ(out.pi, (std::vector<double>{0.5, 0.5}));
        EXPECT_TRUE(out.elbos.empty());
        EXPECT_EQ(out.hardClusters, (std::vector<std::vector<int>>{{1, 0, 1}}));
        EXPECT_EQ(out.numClusters, 2);
    }
}

// activeClusterCount counts priors above a small cutoff (5e-8 falls below it) and falls back to
// numClusters when pi is empty. assignedClusterCount counts the distinct argmax columns of gamma
// and falls back to the active count when gamma has no rows or no columns.
TEST(VBxOutput, ActiveAndAssignedClusterCounts) {
    VBxOutput out;
    out.numClusters = 3;
    EXPECT_EQ(out.activeClusterCount(), 3);  // no priors
    EXPECT_EQ(out.assignedClusterCount(), 3);
    out.pi = {0.6, 0.4, 0.00000005};
    EXPECT_EQ(out.activeClusterCount(), 2);
    EXPECT_EQ(out.assignedClusterCount(), 2);  // no gamma rows
    out.gamma = Rows(4, 0);
    EXPECT_EQ(out.assignedClusterCount(), 2);  // rows without columns
    out.gamma = {{0.7, 0.2, 0.1}, {0.5, 0.5, 0.0}, {0.9, 0.1, 0.0}};
    // Row {0.5, 0.5, 0.0} ties and goes to column 0, so all three rows pick column 0 and the count
    // is 1.
    EXPECT_EQ(out.assignedClusterCount(), 1);  // ties go to the first column
    out.gamma.appendRow(std::vector<double>{0.1, 0.1, 0.8});
    EXPECT_EQ(out.assignedClusterCount(), 2);
}

// With no constraints, the base output passes through unchanged. In the cases below, a count below
// the minimum is re-clustered to the minimum and a count above the maximum to the maximum.
TEST(VBxClustering, SpeakerCountBounds) {
    const Rows vectors = {{1.0, 0.1}, {0.9, 0.2}, {0.1, 1.0}, {0.2, 0.9}, {-1.0, 0.1}, {-0.9, -0.1}};
    VBxOutput base;
    base.pi = {0.5, 0.5, 0.0};
    base.numClusters = 3;
    base.hardClusters = {{0, 0, 0, 0, 0, 0}};
    base.elbos = {-3.0, -2.5};
    const VBxClustering vbx({}, {});

    // std::nullopt means no constraints at all, so the hard labels stay as given.
    EXPECT_EQ(vbx.enforceSpeakerCountBounds(base, vectors, std::nullopt).hardClusters, base.hardClusters);

    struct Case {
        const char* name;
        Rows gamma;
        int minSpeakers, maxSpeakers;
        int original, target;  // target 0: unchanged
    };
    const std::vector<Case> cases = {
        {"assigned count below the minimum", repeatedRow(6, {0.9, 0.1, 0.0}), 2, 4, 1, 2},
        // Within bounds by assignment, so the active count (2) is tested.
        {"inside the bounds", {{1, 0, 0}, {0, 1, 0}, {0, 1, 0}, {1, 0, 0}, {1, 0, 0}, {0, 1, 0}}, 2, 2, 0, 0},
        {"assigned above the maximum", {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, 1, 2, 3, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VBxOutput input = base;
        input.gamma = c.gamma;
        LogCapture log;
        const VBxOutput out = vbx.enforceSpeakerCountBounds(
            input, vectors, SpeakerCountConstraints{std::nullopt, c.minSpeakers, c.maxSpeakers});
        // Re-clustering replaces only the hard labels, the cluster count and the centroids, while
        // gamma, pi and the ELBO trace pass through.
        EXPECT_EQ(out.gamma, input.gamma);
        EXPECT_EQ(out.pi, input.pi);
        EXPECT_EQ(out.elbos, input.elbos);
        if (c.target == 0) {
            EXPECT_FALSE(out.wasAdjusted);
            EXPECT_EQ(out.hardClusters, input.hardClusters);
            EXPECT_TRUE(log.lines().empty());
            continue;
        }
        // The exact comparison of labels and centroids relies on KMeans being run with these same
        // iteration, restart and seed arguments on the same vectors.
        const auto kmeans = KMeansClustering::cluster(vectors, c.target, 100, 10, 0);
        EXPECT_TRUE(out.wasAdjusted);
        EXPECT_EQ(out.originalClusterCount, c.original);
        EXPECT_EQ(out.numClusters, c.target);
        EXPECT_EQ(out.hardClusters, std::vector<std::vector<int>>{kmeans.labels});
        EXPECT_EQ(out.centroids, kmeans.centroids);
        EXPECT_EQ(log.lines("info"),
                  std::vector<std::string>{"OfflineVBx info: Speaker count " + std::to_string(c.original) +
                                           " outside bounds [" + std::to_string(c.minSpeakers) + ", " +
                                           std::to_string(c.maxSpeakers) + "]; re-clustering to " +
                                           std::to_string(c.target)});
    }
}

TEST(VBxClustering, ActiveCountAboveTheMaximumReclusters) {
    // Three assigned clusters sit inside [1, 4], so the five active priors
    // are tested and re-clustered to 4.
    VBxOutput input;
    // All five priors are nonzero, so the active count is 5, above the maximum of 4.
    input.pi = {0.3, 0.3, 0.2, 0.1, 0.1};
    input.numClusters = 5;
    input.gamma = {{1, 0, 0, 0, 0}, {0, 1, 0, 0, 0}, {0, 0, 1, 0, 0}, {1, 0, 0, 0, 0}, {0, 1, 0, 0, 0}};
    const Rows vectors = {{1, 0}, {0, 1}, {-1, 0}, {0, -1}, {0.7, 0.7}};
    const VBxOutput out =
        VBxClustering({}, {}).enforceSpeakerCountBounds(input, vectors, SpeakerCountConstraints{std::nullopt, 1, 4});
    EXPECT_EQ(out.originalClusterCount, 5);
    EXPECT_EQ(out.numClusters, 4);
    EXPECT_EQ(out.centroids.rows(), 4u);
}

TEST(VBxClustering, LogSumExp) {
    const float inf = std::numeric_limits<float>::infinity();
    // An empty input has no terms, so the sum is zero and its log is -inf.
    EXPECT_EQ(sonvex::logSumExp({}), -inf);
    EXPECT_FLOAT_EQ(sonvex::logSumExp({0.0f, 0.0f}), std::log(2.0f));
    // exp(1000) overflows a float, so the result shows the maximum is factored out before
    // exponentiating.
    EXPECT_FLOAT_EQ(sonvex::logSumExp({1000.0f, 1000.0f}), 1000.0f + std::log(2.0f));
    // The maximum is 1, the shifted terms are exp(-3), exp(-inf) = 0 and exp(0) = 1, so a -inf
    // entry adds nothing.
    EXPECT_FLOAT_EQ(sonvex::logSumExp({-2.0f, -inf, 1.0f}), 1.0f + std::log(1.0f + std::exp(-3.0f)));
    // Around an infinite maximum the shifted values would be NaN.
    EXPECT_EQ(sonvex::logSumExp({-inf, -inf}), -inf);
    // A +inf entry makes the result +inf instead of NaN from inf - inf.
    EXPECT_EQ(sonvex::logSumExp({3.0f, inf}), inf);
}

}  // namespace
