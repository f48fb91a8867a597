/*
 * Checks both assignment solvers against golden fixture cases and small hand-worked inputs.
 * hungarianAssignment takes an n-by-n cost table flattened row by row and returns the column given
 * to each row. maximumScoreAssignment takes a score matrix that may be rectangular and returns a
 * column per row, or -1 where a row is left unmatched. Both throw ClusteringInputError on input
 * they cannot solve.
 */
#include "SonvexAudio/OfflineDiarization/Clustering/AssignmentSolvers.hpp"
#include "SonvexAudio/OfflineDiarization/Clustering/ClusteringInputError.hpp"

#include "Fixtures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <set>
#include <vector>

namespace {

using sonvex::ClusteringInputError;
using sonvex::hungarianAssignment;
using sonvex::maximumScoreAssignment;
using sonvex::testing::loadFixture;
using sonvex::testing::rowsOf;

// Each fixture case carries n, the n*n costs and the expected column list, and the trace names n
// so that a failing case can be found.
TEST(AssignmentSolvers, HungarianMatchesScipy) {
    const auto fixture = loadFixture("assignment.json");
    for (const auto& c : fixture["hungarian"]) {
        const int n = c["n"].get<int>();
        SCOPED_TRACE("n = " + std::to_string(n));
        EXPECT_EQ(hungarianAssignment(c["costs"].get<std::vector<std::int64_t>>(), n),
                  c["columns"].get<std::vector<int>>());
    }
}

// rowsOf cuts the flat scores into rows of the stated column count, so wide, tall and square cases
// all go through the same call.
TEST(AssignmentSolvers, MaximumScoreMatchesScipyOnRectangularScores) {
    const auto fixture = loadFixture("assignment.json");
    for (const auto& c : fixture["maximumScore"]) {
        const auto rows = c["rows"].get<std::size_t>();
        const auto columns = c["columns"].get<std::size_t>();
        SCOPED_TRACE(std::to_string(rows) + " x " + std::to_string(columns));
        EXPECT_EQ(maximumScoreAssignment(rowsOf(c["scores"], columns)), c["assignment"].get<std::vector<int>>());
    }
}

TEST(AssignmentSolvers, SmallCases) {
    // Row 0 takes column 1 and row 1 takes column 0, for a cost of 1 + 2 = 3 against 4 + 3 = 7 for
    // the diagonal.
    EXPECT_EQ(hungarianAssignment({4, 1, 2, 3}, 2), (std::vector<int>{1, 0}));
    EXPECT_EQ(hungarianAssignment({}, 0), std::vector<int>{});
    // Equal costs: each row takes the lowest free column.
    EXPECT_EQ(hungarianAssignment({5, 5, 5, 5, 5, 5, 5, 5, 5}, 3), (std::vector<int>{0, 1, 2}));

    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        sonvex::Matrix<double> scores;
        std::vector<int> assignment;
    };
    // The last case shows that the sum is maximised: [0, 1] totals 0.9 + 0.1 = 1.0, while [1, 0]
    // totals 0.8 + 0.85 = 1.65. In "no columns", each empty row gets -1.
    const std::vector<Case> cases = {
        {"no rows", {}, {}},
        {"no columns", {{}, {}}, {-1, -1}},
        {"one row takes its best column", {{0.2, 0.9, 0.5}}, {1}},
        {"equal scores still give distinct columns", {{0.5, 0.5}, {0.5, 0.5}}, {0, 1}},
        // Ranking NaN above the finite scores would give [0, 1].
        {"NaN never beats a finite score", {{nan, -0.5}, {0.9, 0.8}}, {1, 0}},
        {"infinity ranks like NaN", {{std::numeric_limits<double>::infinity(), 0.1}, {0.3, 0.2}}, {1, 0}},
        {"the larger total wins over the larger single score", {{0.9, 0.8}, {0.85, 0.1}}, {1, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(maximumScoreAssignment(c.scores), c.assignment);
    }
}

TEST(AssignmentSolvers, PaddingAndNonFiniteScoresStillAssignCompletely) {
    // Three rows for one column: exactly one row gets it.
    const auto tall = maximumScoreAssignment(sonvex::Matrix<double>{{0.1}, {0.7}, {0.3}});
    // Only row 1, with the highest score of 0.7, gets the single column.
    EXPECT_EQ(tall, (std::vector<int>{-1, 0, -1}));

    const double nan = std::numeric_limits<double>::quiet_NaN();
    const auto allNaN =
        maximumScoreAssignment(sonvex::Matrix<double>{{nan, nan, nan}, {nan, nan, nan}, {nan, nan, nan}});
    // With every score NaN no column is preferred, so the check is only that the result is a
    // permutation of the three columns.
    EXPECT_EQ(std::set<int>(allNaN.begin(), allNaN.end()), (std::set<int>{0, 1, 2}));
}

TEST(AssignmentSolvers, RejectsInputItCannotSolve) {
    // Three costs cannot fill a 2-by-2 table, so the size mismatch is rejected before any solving.
    EXPECT_THROW(hungarianAssignment({1, 2, 3}, 2), ClusteringInputError);
    EXPECT_THROW(hungarianAssignment({}, -1), ClusteringInputError);
    // Reduced costs at the solver's infinity (2^61 - 1): the search could
    // never finish.
    const std::int64_t huge = std::int64_t{1} << 62;
    EXPECT_THROW(hungarianAssignment({huge, huge, huge, huge}, 2), ClusteringInputError);
    // A single row whose scores span -1e300 to 1e300 is refused rather than solved.
    EXPECT_THROW(maximumScoreAssignment(sonvex::Matrix<double>{{1e300, -1e300}}), ClusteringInputError);
}

}  // namespace
