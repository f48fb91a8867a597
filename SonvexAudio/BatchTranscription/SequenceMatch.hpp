#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace sonvex {

// One matched stretch of two lists: `length` elements from these positions.
struct SequenceMatch {
    std::size_t leftStartIndex = 0;
    std::size_t rightStartIndex = 0;
    std::size_t length = 0;

    bool operator==(const SequenceMatch&) const = default;
};

// Aligns two lists by their longest common subsequence under `areEqual`
// (called with one left and one right element) and returns the matched
// pairs in ascending order of both indices, one match of length 1 per pair.
// The walk back from the end asks `areEqual` again rather than trusting the
// table, and on a tie between the two neighbours steps along the right list
// first. An empty list matches nothing.
template <typename Left, typename Right, typename Equal>
std::vector<SequenceMatch> findSequenceMatches(const std::vector<Left>& left, const std::vector<Right>& right,
                                               Equal&& areEqual) {
    std::vector<SequenceMatch> matches;
    if (left.empty() || right.empty()) return matches;
    const std::size_t rows = left.size();
    const std::size_t columns = right.size();
    const std::size_t stride = columns + 1;
    std::vector<std::size_t> table((rows + 1) * stride, 0);
    const auto cell = [&](std::size_t i, std::size_t j) -> std::size_t& { return table[i * stride + j]; };
    for (std::size_t i = 1; i <= rows; ++i) {
        for (std::size_t j = 1; j <= columns; ++j) {
            cell(i, j) =
                areEqual(left[i - 1], right[j - 1]) ? cell(i - 1, j - 1) + 1 : std::max(cell(i - 1, j), cell(i, j - 1));
        }
    }
    std::size_t i = rows;
    std::size_t j = columns;
    while (i >= 1 && j >= 1) {
        if (areEqual(left[i - 1], right[j - 1])) {
            matches.push_back({i - 1, j - 1, 1});
            --i;
            --j;
        } else if (cell(i - 1, j) > cell(i, j - 1)) {
            --i;
        } else {
            --j;
        }
    }
    std::reverse(matches.begin(), matches.end());
    return matches;
}

// As findSequenceMatches, but it ranks alignments by how close their pairs
// lie: first by the pairs at most `closeDistance` apart, then by the least
// sum of `distance` over those close pairs, then by the number of pairs,
// then by the least sum of `distance` over all pairs (`distance` is a
// non-negative integer, called with one left and one right element). Lists
// with repeated elements have many long alignments; one shifted onto later
// repeats pairs elements that are not the same and loses the ones it skips,
// and where it keeps as many close pairs as the true one, they lie farther
// apart.
template <typename Left, typename Right, typename Equal, typename Distance>
std::vector<SequenceMatch> findClosestSequenceMatches(const std::vector<Left>& left, const std::vector<Right>& right,
                                                      Equal&& areEqual, Distance&& distance,
                                                      std::uint64_t closeDistance) {
    std::vector<SequenceMatch> matches;
    if (left.empty() || right.empty()) return matches;
    struct Score {
        std::size_t close = 0;
        std::uint64_t closeApart = 0;
        std::size_t count = 0;
        std::uint64_t distance = 0;
        bool operator==(const Score&) const = default;
        bool betterThan(const Score& other) const {
            if (close != other.close) return close > other.close;
            if (closeApart != other.closeApart) return closeApart < other.closeApart;
            return count != other.count ? count > other.count : distance < other.distance;
        }
    };
    const std::size_t rows = left.size();
    const std::size_t columns = right.size();
    const std::size_t stride = columns + 1;
    std::vector<Score> table((rows + 1) * stride);
    std::vector<char> equal(rows * columns, 0);
    const auto cell = [&](std::size_t i, std::size_t j) -> Score& { return table[i * stride + j]; };
    const auto pairedScore = [&](std::size_t i, std::size_t j) {
        Score score = cell(i - 1, j - 1);
        const auto apart = static_cast<std::uint64_t>(distance(left[i - 1], right[j - 1]));
        ++score.count;
        if (apart <= closeDistance) {
            ++score.close;
            score.closeApart += apart;
        }
        score.distance += apart;
        return score;
    };
    for (std::size_t i = 1; i <= rows; ++i) {
        for (std::size_t j = 1; j <= columns; ++j) {
            Score best = cell(i - 1, j).betterThan(cell(i, j - 1)) ? cell(i - 1, j) : cell(i, j - 1);
            if (areEqual(left[i - 1], right[j - 1])) {
                equal[(i - 1) * columns + (j - 1)] = 1;
                if (const Score paired = pairedScore(i, j); !best.betterThan(paired)) best = paired;
            }
            cell(i, j) = best;
        }
    }
    std::size_t i = rows;
    std::size_t j = columns;
    while (i >= 1 && j >= 1) {
        if (equal[(i - 1) * columns + (j - 1)] && cell(i, j) == pairedScore(i, j)) {
            matches.push_back({i - 1, j - 1, 1});
            --i;
            --j;
        } else if (cell(i, j) == cell(i - 1, j)) {
            --i;
        } else {
            --j;
        }
    }
    std::reverse(matches.begin(), matches.end());
    return matches;
}

}  // namespace sonvex
