/*
 * Tests a matrix that keeps its rows in one row-major buffer. Rows and views are windows onto that
 * buffer, so writes through them reach the matrix. The tests also check that every row has the
 * same length and that rows with no columns still count.
 */
#include "SonvexAudio/Core/Math/Matrix.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <stdexcept>
#include <vector>

namespace sonvex {
namespace {

// Takes a read-only view, which a Matrix<double> converts into without a copy.
double rowSum(MatrixView<const double> view, std::size_t row) {
    const auto values = view[row];
    return std::accumulate(values.begin(), values.end(), 0.0);
}

TEST(Matrix, RowsShareOneRowMajorStorage) {
    Matrix<double> matrix{{1, 2, 3}, {4, 5, 6}};
    ASSERT_EQ(matrix.rows(), 2u);
    ASSERT_EQ(matrix.columns(), 3u);
    EXPECT_EQ(matrix.storage(), (std::vector<double>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(matrix[1].data(), matrix.data() + 3);
    EXPECT_EQ(matrix(1, 2), 6);

    matrix[0][1] = 20;
    // A row is taken by value but still writes through to the storage, because a row is a view.
    for (auto row : matrix) row[2] *= 10;
    EXPECT_EQ(matrix.storage(), (std::vector<double>{1, 20, 30, 4, 5, 60}));
    // A function taking a view reads the matrix without copying it.
    EXPECT_EQ(rowSum(matrix, 1), 69);
    EXPECT_EQ(matrix.toRows(), (std::vector<std::vector<double>>{{1, 20, 30}, {4, 5, 60}}));
}

TEST(Matrix, ViewsSliceRowsAndWriteThrough) {
    Matrix<float> matrix(4, 2, 0.0f);
    // rowRange(1, 2) takes two rows starting at row 1, so the writes land at storage positions 2
    // and 5.
    const MatrixView<float> middle = matrix.view().rowRange(1, 2);
    ASSERT_EQ(middle.rows(), 2u);
    middle(0, 0) = 1;
    middle[1][1] = 2;
    EXPECT_EQ(matrix.storage(), (std::vector<float>{0, 0, 1, 0, 0, 2, 0, 0}));
    const MatrixView<const float> readOnly = middle;
    EXPECT_EQ(readOnly.values().size(), 4u);
    // copyOf also converts float elements to double.
    EXPECT_EQ(Matrix<double>::copyOf(readOnly), (Matrix<double>{{1, 0}, {0, 2}}));
}

TEST(Matrix, RowsMustShareOneLength) {
    Matrix<double> matrix;
    EXPECT_TRUE(matrix.empty());
    matrix.appendRow(std::vector<double>{1, 2});
    matrix.appendRow(std::vector<float>{3, 4});
    // A row of the wrong length throws and leaves the matrix as it was.
    EXPECT_THROW(matrix.appendRow(std::vector<double>{5}), std::invalid_argument);
    EXPECT_EQ(matrix, (Matrix<double>{{1, 2}, {3, 4}}));

    EXPECT_THROW((Matrix<double>{{1, 2}, {3}}), std::invalid_argument);
    EXPECT_THROW(Matrix<double>::fromRows(std::vector<std::vector<double>>{{1}, {2, 3}}), std::invalid_argument);
    // The storage size must equal rows times columns, and 3 is not 2 x 2.
    EXPECT_THROW(Matrix<double>(2, 2, std::vector<double>(3)), std::invalid_argument);
    EXPECT_EQ(Matrix<double>::fromRows(std::vector<std::vector<float>>{{1}, {2}}), (Matrix<double>{{1}, {2}}));

    // Clearing also resets the column count, so a three-column row is accepted afterwards.
    matrix.clear();
    EXPECT_TRUE(matrix.empty());
    matrix.appendRow(std::vector<double>{7, 8, 9});
    EXPECT_EQ(matrix.columns(), 3u);
}

TEST(Matrix, RowsWithoutColumnsStillCount) {
    const Matrix<float> matrix(3, 0);
    // Three rows of zero columns are not empty, even though no storage exists.
    EXPECT_FALSE(matrix.empty());
    EXPECT_TRUE(matrix.storage().empty());
    std::size_t rows = 0;
    for (const auto row : matrix) rows += row.empty() ? 1 : 0;
    EXPECT_EQ(rows, 3u);
    // Equality compares the row count too, so 3 x 0 differs from 2 x 0.
    EXPECT_NE(matrix, Matrix<float>(2, 0));
}

}  // namespace
}  // namespace sonvex
