/*
 * Solves assignment problems. hungarianAssignment builds a minimum-cost perfect matching on a
 * square integer cost matrix. It adds one row at a time along a shortest augmenting path, steered
 * by row potentials u and column potentials v held in 128 bits. maximumScoreAssignment turns a
 * rectangular score matrix into nonnegative integer costs, pads it square with zeros, solves it,
 * and drops rows matched to padding columns.
 */
#include "SonvexAudio/OfflineDiarization/Clustering/AssignmentSolvers.hpp"

#include "SonvexAudio/OfflineDiarization/Clustering/ClusteringInputError.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <string>

namespace sonvex {
namespace {

// Potentials are kept in 128 bits: for every input whose potentials fit 64
// bits the arithmetic is the same, and no other input can overflow.
using Wide = __int128;

// Marks a column not yet reached. A reduced cost at or above it is never chosen.
constexpr Wide kInfinity = (Wide{1} << 61) - 1;

}  // namespace

std::vector<int> hungarianAssignment(const std::vector<std::int64_t>& costs, int size) {
    if (size < 0) throw ClusteringInputError("assignment size is negative");
    const auto n = static_cast<std::size_t>(size);
    // Dividing instead of computing n·n cannot overflow. Example: size 3 with 8 values gives 8 / 3
    // = 2 < 3 and throws. For size 0 the divisor is 1.
    if (costs.size() / (n == 0 ? 1 : n) < n) {
        throw ClusteringInputError("assignment cost matrix holds " + std::to_string(costs.size()) +
                                   " values, expected " + std::to_string(n * n));
    }
    if (n == 0) return {};

    // 1-based over rows and columns; column 0 is the start of every path.
    std::vector<Wide> u(n + 1, 0), v(n + 1, 0), minv(n + 1);
    std::vector<std::size_t> match(n + 1, 0), way(n + 1, 0);
    std::vector<char> used(n + 1);
    for (std::size_t i = 1; i <= n; ++i) {
        // The new row sits at virtual column 0, so each augmenting path starts there.
        match[0] = i;
        std::size_t j0 = 0;
        std::fill(minv.begin(), minv.end(), kInfinity);
        std::fill(used.begin(), used.end(), 0);
        // Dijkstra-like step. Column j0 joins the tree, its row's reduced costs lower minv, and
        // the unused column with the smallest minv is taken next. The strict < keeps the lowest
        // column on ties.
        do {
            used[j0] = 1;
            const std::size_t i0 = match[j0];
            const std::int64_t* row = costs.data() + (i0 - 1) * n;
            Wide delta = kInfinity;
            std::size_t j1 = 0;
            for (std::size_t j = 1; j <= n; ++j) {
                if (used[j]) continue;
                const Wide cur = Wide{row[j - 1]} - u[i0] - v[j];
                if (cur < minv[j]) {
                    minv[j] = cur;
                    way[j] = j0;
                }
                if (minv[j] < delta) {
                    delta = minv[j];
                    j1 = j;
                }
            }
            // Every reduced cost at or above the solver's infinity: the
            // costs lie too far apart, and the search would never end.
            if (j1 == 0) throw ClusteringInputError("assignment costs exceed the solver's range");
            // Shifting the potentials by delta keeps reduced costs zero along the tree and
            // nonnegative elsewhere.
            for (std::size_t j = 0; j <= n; ++j) {
                if (used[j]) {
                    u[match[j]] += delta;
                    v[j] -= delta;
                } else {
                    minv[j] -= delta;
                }
            }
            j0 = j1;
        } while (match[j0] != 0);
        // Walks back through way to column 0, moving each row one column along the path.
        do {
            const std::size_t j1 = way[j0];
            match[j0] = match[j1];
            j0 = j1;
        } while (j0 != 0);
    }

    std::vector<int> result(n, -1);
    for (std::size_t j = 1; j <= n; ++j) {
        if (match[j] != 0) result[match[j] - 1] = static_cast<int>(j - 1);
    }
    return result;
}

std::vector<int> maximumScoreAssignment(MatrixView<const double> scores) {
    const std::size_t rows = scores.rows();
    if (rows == 0) return {};
    const std::size_t columns = scores.columns();
    // With no columns, no row can be assigned.
    if (columns == 0) return std::vector<int>(rows, -1);

    bool anyFinite = false;
    double maxFinite = -std::numeric_limits<double>::infinity();
    double minFinite = std::numeric_limits<double>::infinity();
    for (const auto row : scores) {
        for (double s : row) {
            if (!std::isfinite(s)) continue;
            anyFinite = true;
            maxFinite = std::max(maxFinite, s);
            minFinite = std::min(minFinite, s);
        }
    }
    // Example: finite scores 0.9 and 0.4 give best 0.9 and unranked -0.6. A score of 0.4 costs
    // round(0.5·10⁶) = 500000, and a NaN costs 1500000. With no finite score, every cost is
    // 1000000.
    const double best = anyFinite ? maxFinite : 0.0;
    const double unranked = anyFinite ? minFinite - 1.0 : -1.0;

    // Padded rows and columns cost 0, so they never change which real pairs are chosen.
    const std::size_t size = std::max(rows, columns);
    if (size > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        throw ClusteringInputError("score matrix is too large");
    }
    std::vector<std::int64_t> costs(size * size, 0);
    for (std::size_t r = 0; r < rows; ++r) {
        for (std::size_t c = 0; c < columns; ++c) {
            const double s = std::isfinite(scores[r][c]) ? scores[r][c] : unranked;
            const double cost = std::round((best - s) * 1000000.0);
            // 2^63: the first double beyond the 64-bit range.
            if (!(std::fabs(cost) < 9223372036854775808.0)) {
                throw ClusteringInputError("scores lie too far apart for integer costs");
            }
            costs[r * size + c] = static_cast<std::int64_t>(cost);
        }
    }

    const std::vector<int> columnOfRow = hungarianAssignment(costs, static_cast<int>(size));
    std::vector<int> result(rows, -1);
    for (std::size_t r = 0; r < rows; ++r) {
        // Columns at or beyond the real count are padding, so such rows, and every extra row when
        // rows outnumber columns, stay -1.
        if (columnOfRow[r] >= 0 && static_cast<std::size_t>(columnOfRow[r]) < columns) {
            result[r] = columnOfRow[r];
        }
    }
    return result;
}

}  // namespace sonvex
