#pragma once

#include <cstdint>
#include <vector>

#include "SonvexAudio/Core/Math/Matrix.hpp"

namespace sonvex {

// Minimum-cost perfect assignment on a size × size cost matrix (row-major,
// row = worker, column = job) by the Hungarian method with row and column
// potentials (Kuhn–Munkres, in the O(n³) shortest-augmenting-path form).
// Returns each row's column; among equal-cost assignments the lowest column
// wins each choice. Throws ClusteringInputError for a negative size, a matrix
// shorter than size², or costs too far apart for the solver's range.
std::vector<int> hungarianAssignment(const std::vector<std::int64_t>& costs, int size);

// Maximum-score assignment of the rows of a score matrix to distinct columns:
// scores become integer costs (micro-units below the best finite score;
// non-finite scores rank below every finite one), the matrix is padded square
// with zero costs and solved by hungarianAssignment. Each row gets a column
// below the column count, or -1 when it was left without one. Throws
// ClusteringInputError for scores whose costs do not fit 64-bit integers.
std::vector<int> maximumScoreAssignment(MatrixView<const double> scores);

}  // namespace sonvex
