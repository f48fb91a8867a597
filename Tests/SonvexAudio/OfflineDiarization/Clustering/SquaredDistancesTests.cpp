#include "SonvexAudio/OfflineDiarization/Clustering/SquaredDistances.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

using sonvex::InterleavedRows;

// Every distance is the in-order sum of one fused multiply-add a coordinate,
// whatever the number of rows and coordinates and however the vector unit
// groups them.
TEST(SquaredDistances, RowsGiveTheInOrderFusedSum) {
    std::mt19937_64 generator(9);
    std::normal_distribution<double> normal;
    for (const std::size_t d : {1u, 7u, 8u, 9u, 33u, 256u}) {
        for (const std::size_t count : {1u, 5u, 8u, 13u, 24u}) {
            SCOPED_TRACE(std::to_string(count) + " rows of " + std::to_string(d));
            std::vector<double> values((count + 1) * d);
            for (double& x : values) x = std::ldexp(normal(generator), static_cast<int>(generator() % 40) - 20);
            std::vector<const double*> rows(count);
            for (std::size_t r = 0; r < count; ++r) rows[r] = values.data() + (r + 1) * d;
            std::vector<double> out(count);
            sonvex::squaredDistances(values.data(), rows.data(), count, d, out.data());
            for (std::size_t r = 0; r < count; ++r) {
                double sum = 0.0;
                for (std::size_t k = 0; k < d; ++k) {
                    const double diff = rows[r][k] - values[k];
                    sum = std::fma(diff, diff, sum);
                }
                EXPECT_EQ(out[r], sum) << "row " << r;
            }
        }
    }
}

// The selection of near slots trusts three things of the float scan: every
// exact distance lies between the bounds of its float value, and the float
// value is admitted for any threshold at or above the exact distance. Rows
// of every kind the copies find hard: large and small norms side by side
// (the dot product's rounding grows with the norms, not the distance),
// coordinates that round to subnormal halves, near-duplicates, an odd and a
// long dimension, and queries that are not rows (centroids, points far out).
TEST(SquaredDistances, FloatScanBoundsHoldTheExactDistances) {
    if (!InterleavedRows::available()) GTEST_SKIP() << "no vector unit";
    std::mt19937_64 generator(5);
    std::normal_distribution<double> normal;
    std::uniform_real_distribution<double> exponent(-6.0, 6.0);
    struct Family {
        const char* name;
        std::size_t count, dimension;
        std::function<double(std::size_t row, std::size_t k)> value;
    };
    std::vector<double> centre(300);
    for (double& x : centre) x = normal(generator);
    const std::vector<Family> families = {
        {"normal", 70, 256, [&](std::size_t, std::size_t) { return normal(generator); }},
        {"norms 1e-6 to 1e6", 70, 64,
         [&](std::size_t row, std::size_t) {
             return std::pow(10.0, static_cast<double>(row % 13) - 6.0) * normal(generator);
         }},
        {"subnormal halves", 70, 40,
         [&](std::size_t, std::size_t k) { return k % 3 == 0 ? 1e4 * normal(generator) : 1e-6 * normal(generator); }},
        {"near-duplicates", 70, 300,
         [&](std::size_t, std::size_t k) { return 50.0 * centre[k] + 1e-3 * normal(generator); }},
        {"odd dimension", 37, 7,
         [&](std::size_t, std::size_t) { return std::pow(10.0, exponent(generator)) * normal(generator); }},
        {"one coordinate", 20, 1, [&](std::size_t, std::size_t) { return normal(generator); }},
        {"long rows", 20, 4096, [&](std::size_t, std::size_t) { return normal(generator); }},
    };
    for (const Family& family : families) {
        SCOPED_TRACE(family.name);
        const std::size_t n = family.count;
        const std::size_t d = family.dimension;
        std::vector<double> rows(n * d);
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t k = 0; k < d; ++k) rows[i * d + k] = family.value(i, k);
        }
        double largest = 0.0;
        for (double x : rows) largest = std::max(largest, std::abs(x));
        InterleavedRows slots(n, d, largest);
        ASSERT_TRUE(slots.approximates());
        for (std::size_t i = 0; i < n; ++i) slots.append(rows.data() + i * d);
        // Queries: every row, the mean of all rows, and a point between two rows.
        std::vector<std::vector<double>> queries;
        for (std::size_t i = 0; i < n; ++i) queries.emplace_back(rows.begin() + i * d, rows.begin() + (i + 1) * d);
        std::vector<double> mean(d, 0.0), between(d);
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t k = 0; k < d; ++k) mean[k] += rows[i * d + k] / static_cast<double>(n);
        }
        for (std::size_t k = 0; k < d; ++k) between[k] = 0.5 * (rows[k] + rows[d + k]);
        queries.push_back(mean);
        queries.push_back(between);

        std::vector<float> approximate(n);
        std::vector<double> exact(n);
        std::vector<std::size_t> all(n);
        for (std::size_t i = 0; i < n; ++i) all[i] = i;
        for (std::size_t q = 0; q < queries.size(); ++q) {
            const double* query = queries[q].data();
            float* out = approximate.data();
            ASSERT_TRUE(slots.approximateSquaredDistances(&query, 1, 0, n, &out));
            slots.listedSquaredDistances(query, all.data(), n, exact.data());
            const InterleavedRows::Bounds bounds = slots.bounds(query);
            for (std::size_t i = 0; i < n; ++i) {
                SCOPED_TRACE("query " + std::to_string(q) + " slot " + std::to_string(i));
                ASSERT_LE(bounds.lower(approximate[i]), exact[i]);
                ASSERT_GE(bounds.upper(approximate[i]), exact[i]);
                ASSERT_LE(approximate[i], bounds.largestAdmitted(exact[i]));
            }
        }
    }
}

}  // namespace
