#pragma once

#include <cstddef>
#include <initializer_list>
#include <span>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace sonvex {

// Walks the rows of a row-major matrix, one std::span per row, so that
// `for (auto row : matrix)` reads like a loop over a list of vectors.
template <class T>
class MatrixRowIterator {
public:
    using value_type = std::span<T>;
    using difference_type = std::ptrdiff_t;

    MatrixRowIterator() = default;
    MatrixRowIterator(T* data, std::size_t columns, std::size_t row) : data_(data), columns_(columns), row_(row) {}

    std::span<T> operator*() const { return {data_ + row_ * columns_, columns_}; }
    MatrixRowIterator& operator++() {
        ++row_;
        return *this;
    }
    MatrixRowIterator operator++(int) {
        MatrixRowIterator before = *this;
        ++row_;
        return before;
    }
    // Compared by row number: a matrix without columns still has its rows.
    bool operator==(const MatrixRowIterator& other) const { return row_ == other.row_; }

private:
    T* data_ = nullptr;
    std::size_t columns_ = 0;
    std::size_t row_ = 0;
};

// A borrowed rows × columns block of values stored row after row without
// gaps. Cheap to copy and pass by value; the storage must outlive it.
// MatrixView<const T> reads, MatrixView<T> may also write the values.
template <class T>
class MatrixView {
public:
    MatrixView() = default;
    MatrixView(T* data, std::size_t rows, std::size_t columns) : data_(data), rows_(rows), columns_(columns) {}
    // A writable view reads as a read-only one.
    template <class U>
    requires(std::is_same_v<const U, T> && !std::is_same_v<U, T>) MatrixView(MatrixView<U> other)
        : MatrixView(other.data(), other.rows(), other.columns()) {}

    std::size_t rows() const noexcept { return rows_; }
    std::size_t columns() const noexcept { return columns_; }
    bool empty() const noexcept { return rows_ == 0; }
    T* data() const noexcept { return data_; }

    std::span<T> operator[](std::size_t row) const { return {data_ + row * columns_, columns_}; }
    std::span<T> row(std::size_t row) const { return (*this)[row]; }
    T& operator()(std::size_t row, std::size_t column) const { return data_[row * columns_ + column]; }
    // Every value, row after row.
    // (No size(): a list of rows would call that the row count, which is
    // rows(); the value count is values().size().)
    std::span<T> values() const { return {data_, rows_ * columns_}; }
    // `count` rows from `first` on, without copying.
    MatrixView rowRange(std::size_t first, std::size_t count) const {
        return MatrixView(data_ + first * columns_, count, columns_);
    }

    MatrixRowIterator<T> begin() const { return {data_, columns_, 0}; }
    MatrixRowIterator<T> end() const { return {data_, columns_, rows_}; }

private:
    T* data_ = nullptr;
    std::size_t rows_ = 0;
    std::size_t columns_ = 0;
};

// An owned row-major matrix: one allocation, rows of equal length. Hand it to
// functions as MatrixView<const T> (it converts by itself) and take rows as
// spans. A matrix may have rows but no columns.
template <class T>
class Matrix {
public:
    Matrix() = default;
    Matrix(std::size_t rows, std::size_t columns, T fill = T{})
        : storage_(rows * columns, fill), rows_(rows), columns_(columns) {}
    // Takes over `storage`, rows × columns values row after row. Throws
    // std::invalid_argument when its length is not rows × columns.
    Matrix(std::size_t rows, std::size_t columns, std::vector<T> storage)
        : storage_(std::move(storage)), rows_(rows), columns_(columns) {
        if (storage_.size() != rows * columns)
            throw std::invalid_argument("matrix storage of " + std::to_string(storage_.size()) + " values for " +
                                        std::to_string(rows) + " × " + std::to_string(columns));
    }
    // Row by row: Matrix<double>{{1, 2}, {3, 4}}. Throws
    // std::invalid_argument for rows of unequal length.
    Matrix(std::initializer_list<std::initializer_list<T>> rows) {
        for (const auto& row : rows) appendRow(std::span<const T>(row.begin(), row.size()));
    }
    // A copy of `view`, converting each value to T.
    template <class U>
    static Matrix copyOf(MatrixView<U> view) {
        Matrix matrix;
        matrix.rows_ = view.rows();
        matrix.columns_ = view.columns();
        matrix.storage_.assign(view.values().begin(), view.values().end());
        return matrix;
    }
    // A copy of a list of rows, converting each value to T. Throws
    // std::invalid_argument for rows of unequal length.
    template <class U>
    static Matrix fromRows(const std::vector<std::vector<U>>& rows) {
        Matrix matrix;
        matrix.reserveRows(rows.size(), rows.empty() ? 0 : rows.front().size());
        for (const auto& row : rows) matrix.appendRow(std::span<const U>(row));
        return matrix;
    }

    std::size_t rows() const noexcept { return rows_; }
    std::size_t columns() const noexcept { return columns_; }
    bool empty() const noexcept { return rows_ == 0; }
    T* data() noexcept { return storage_.data(); }
    const T* data() const noexcept { return storage_.data(); }
    // The values, row after row.
    const std::vector<T>& storage() const noexcept { return storage_; }

    std::span<T> operator[](std::size_t row) { return {storage_.data() + row * columns_, columns_}; }
    std::span<const T> operator[](std::size_t row) const { return {storage_.data() + row * columns_, columns_}; }
    std::span<T> row(std::size_t row) { return (*this)[row]; }
    std::span<const T> row(std::size_t row) const { return (*this)[row]; }
    T& operator()(std::size_t row, std::size_t column) { return storage_[row * columns_ + column]; }
    const T& operator()(std::size_t row, std::size_t column) const { return storage_[row * columns_ + column]; }

    MatrixView<T> view() noexcept { return {storage_.data(), rows_, columns_}; }
    MatrixView<const T> view() const noexcept { return {storage_.data(), rows_, columns_}; }
    operator MatrixView<T>() noexcept { return view(); }
    operator MatrixView<const T>() const noexcept { return view(); }

    MatrixRowIterator<T> begin() { return {storage_.data(), columns_, 0}; }
    MatrixRowIterator<T> end() { return {storage_.data(), columns_, rows_}; }
    MatrixRowIterator<const T> begin() const { return {storage_.data(), columns_, 0}; }
    MatrixRowIterator<const T> end() const { return {storage_.data(), columns_, rows_}; }

    void reserveRows(std::size_t rows, std::size_t columns) { storage_.reserve(rows * columns); }
    // No rows and no columns left; the storage keeps its capacity.
    void clear() noexcept {
        storage_.clear();
        rows_ = 0;
        columns_ = 0;
    }
    // Adds a row at the bottom; the first row of an empty matrix sets the
    // column count. Throws std::invalid_argument for a row of another length.
    template <class U>
    void appendRow(std::span<const U> row) {
        if (rows_ == 0 && columns_ == 0) {
            columns_ = row.size();
        } else if (row.size() != columns_) {
            throw std::invalid_argument("matrix row " + std::to_string(rows_) + " has " + std::to_string(row.size()) +
                                        " values, expected " + std::to_string(columns_));
        }
        storage_.insert(storage_.end(), row.begin(), row.end());
        ++rows_;
    }
    template <class U>
    void appendRow(const std::vector<U>& row) {
        appendRow(std::span<const U>(row));
    }

    // The rows as separate vectors, for code that hands them on one by one.
    std::vector<std::vector<T>> toRows() const {
        std::vector<std::vector<T>> rows;
        rows.reserve(rows_);
        for (const auto row : *this) rows.emplace_back(row.begin(), row.end());
        return rows;
    }

    bool operator==(const Matrix&) const = default;

private:
    std::vector<T> storage_;
    std::size_t rows_ = 0;
    std::size_t columns_ = 0;
};

}  // namespace sonvex
