/*
 * Checks the labels AHCClustering gives rows of embeddings for a distance threshold. Rows are
 * normalised to unit length, with zero rows left at the origin; they are merged while within the
 * threshold and labelled in order of first appearance. Thresholds outside [0, 2] are clamped with
 * a warning and a NaN threshold turns merging off. When the clustering core fails, each row gets
 * its own label. Each case also compares the exact log lines it produces.
 */
#include "SonvexAudio/OfflineDiarization/Clustering/AHCClustering.hpp"

#include "Tests/Support/Log/LogCapture.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace {

using sonvex::AHCClustering;
using sonvex::testing::LogCapture;
using Rows = sonvex::Matrix<double>;

TEST(AHCClustering, LabelsCases) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        Rows embeddings;
        double threshold;
        std::vector<int> labels;
        std::vector<std::string> log;
    };
    // Each case gives rows, threshold, expected labels and the exact log lines; an empty log list
    // means the run must log nothing.
    const std::vector<Case> cases = {
        {"no embeddings", {}, 0.6, {}, {}},
        {"empty embeddings are one cluster", {{}, {}, {}}, 0.6, {0, 0, 0}, {}},
        {"one embedding", {{0.3, 0.4}}, 0.6, {0}, {}},
        {"identical embeddings merge at threshold 0", {{0.3, -0.4}, {0.3, -0.4}}, 0.0, {0, 0}, {}},
        {"length does not matter after normalisation", {{1, 0}, {5, 0}, {0, 3}}, 0.1, {0, 0, 1}, {}},
        // The zero vector stays at the origin, 1 from both unit vectors.
        {"zero vector is the origin", {{0, 0}, {1, 0}, {0, 1}}, 1.0, {0, 0, 1}, {}},
        // The tree visits the right subtree {1, 2} first; labels are then
        // renumbered so that embedding 0 gets 0.
        {"labels follow first appearance", {{1, 0}, {0, 1}, {0.1, 1}}, 0.5, {0, 1, 1}, {}},
        {"a cut below the root splits", {{1, 0}, {0.9, 0.1}, {-1, 0}, {-0.9, -0.1}}, 0.5, {0, 0, 1, 1}, {}},
        {"threshold above 2 is clamped and merges everything",
         {{1, 0}, {-1, 0}, {0, 1}},
         2.5,
         {0, 0, 0},
         {"OfflineAHC warning: Clustering threshold 2.5 outside [0, 2]; clamping"}},
        {"negative threshold is clamped to 0",
         {{1, 0}, {0, 1}, {1, 0}},
         -1.0,
         {0, 1, 0},
         {"OfflineAHC warning: Clustering threshold -1.0 outside [0, 2]; clamping"}},
        {"NaN threshold disables merging",
         {{1, 0}, {0, 1}},
         nan,
         {0, 1},
         {"OfflineAHC warning: Clustering threshold is NaN; disabling AHC merging"}},
        // Normalising an infinite coordinate gives NaN.
        {"infinite embedding fails the core",
         {{1, 0}, {inf, 1}, {1, 0}},
         0.5,
         {0, 1, 2},
         {"OfflineAHC error: fastcluster failed with status 5"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh capture per case, so only that case's lines are compared.
        LogCapture log;
        EXPECT_EQ(AHCClustering{}.cluster(c.embeddings, c.threshold), c.labels);
        EXPECT_EQ(log.lines(), c.log);
    }
}

TEST(AHCClustering, ThresholdZeroStillMergesDuplicatesAmongOthers) {
    const Rows embeddings = {{0.2, 0.7, 0.1}, {-0.5, 0.1, 0.9}, {0.2, 0.7, 0.1}, {0.9, 0.0, 0.1}};
    // Rows 0 and 2 are identical and share label 0; the other two stay apart and are numbered as
    // they first appear.
    EXPECT_EQ(AHCClustering{}.cluster(embeddings, 0.0), (std::vector<int>{0, 1, 0, 2}));
}

}  // namespace
