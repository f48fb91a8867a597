/*
 * Tests the centroid linkage call, which takes n points of d coordinates stored row by row and
 * writes n - 1 merge rows of four doubles: lower node index, higher node index, Euclidean merge
 * distance and merged size. Merged clusters get node indices n, n + 1, … in merge order. The
 * results are checked against golden fixtures, hand-traced inputs and a brute-force reference
 * built here. They are also checked against the same call with the vector path switched off or the
 * process pinned to one core. A status table fixes the return codes and shows that the output
 * buffer is left alone.
 */
#include "SonvexAudio/OfflineDiarization/Clustering/CentroidLinkage.hpp"
#include "SonvexAudio/OfflineDiarization/Clustering/SquaredDistances.hpp"

#include "Fixtures.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include <sched.h>

namespace {

using sonvex::testing::loadFixture;

// Node indices and sizes must match exactly, while the distance may differ by up to 1e-10 times
// one plus the expected value.
TEST(CentroidLinkage, MatchesScipyRowForRow) {
    const auto cases = loadFixture("centroid_linkage.json");
    ASSERT_FALSE(cases.empty());
    for (const auto& c : cases) {
        SCOPED_TRACE(c["name"].get<std::string>());
        const auto n = c["n"].get<std::uint64_t>();
        const auto d = c["d"].get<std::uint64_t>();
        const auto points = c["points"].get<std::vector<double>>();
        const auto expected = c["linkage"].get<std::vector<double>>();
        // Prefilling with -1.0 means that a row the call never writes cannot pass, because no
        // expected index, distance or size is negative.
        std::vector<double> out(4 * (n - 1), -1.0);
        ASSERT_EQ(fastcluster_compute_centroid_linkage(points.data(), n, d, out.data(), out.size()), FASTCLUSTER_OK);
        for (std::size_t k = 0; k + 1 < n; ++k) {
            SCOPED_TRACE("row " + std::to_string(k));
            EXPECT_EQ(out[4 * k + 0], expected[4 * k + 0]);
            EXPECT_EQ(out[4 * k + 1], expected[4 * k + 1]);
            EXPECT_NEAR(out[4 * k + 2], expected[4 * k + 2], 1e-10 * (1.0 + expected[4 * k + 2]));
            EXPECT_EQ(out[4 * k + 3], expected[4 * k + 3]);
        }
    }
}

TEST(CentroidLinkage, InversionsStayInCreationOrder) {
    // Two close points and a third nearer to their midpoint than they are to
    // each other: the second merge happens at a smaller distance.
    const std::vector<double> points = {0.0, 0.0, 1.0, 0.0, 0.5, 0.9};
    std::vector<double> out(8);
    ASSERT_EQ(fastcluster_compute_centroid_linkage(points.data(), 3, 2, out.data(), out.size()), FASTCLUSTER_OK);
    // Points 0 and 1 merge at distance 1 into node 3 at (0.5, 0) with size 2. Point 2 is then 0.9
    // from that centroid, so the second row [2, 3, 0.9, 3] comes after the first even though its
    // distance is smaller. Rows are not re-sorted by distance.
    EXPECT_EQ(out[0], 0.0);
    EXPECT_EQ(out[1], 1.0);
    EXPECT_DOUBLE_EQ(out[2], 1.0);
    EXPECT_EQ(out[3], 2.0);
    EXPECT_EQ(out[4], 2.0);
    EXPECT_EQ(out[5], 3.0);
    EXPECT_DOUBLE_EQ(out[6], 0.9);
    EXPECT_EQ(out[7], 3.0);
}

TEST(CentroidLinkage, IdenticalPointsMergeAtZero) {
    const std::vector<double> points = {0.25, -1.0, 0.25, -1.0};
    std::vector<double> out(4);
    ASSERT_EQ(fastcluster_compute_centroid_linkage(points.data(), 2, 2, out.data(), out.size()), FASTCLUSTER_OK);
    // Two equal points give the single row [0, 1, 0, 2], so a zero distance is an ordinary merge.
    EXPECT_EQ(out, (std::vector<double>{0.0, 1.0, 0.0, 2.0}));
}

// Several cases hold two faults at once and expect the code of the earlier check, which pins the
// order of the checks. Codes seen: 0 for success, 1 for a null pointer or d = 0, 2 for n or d
// reaching 2^31, 3 for output shorter than 4 * (n - 1), 4 for working memory out of reach, and 5
// for a NaN coordinate or distance. The null checks come before n = 0, and n = 0 succeeds before d
// is looked at.
TEST(CentroidLinkage, StatusesComeInOrderAndLeaveTheOutputAlone) {
    constexpr std::uint64_t big = std::uint64_t{1} << 31;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<double> points = {0.0, 1.0, 2.0, 3.0, 4.0, 5.0};
    const std::vector<double> withNaN = {0.0, 1.0, nan, 3.0, 4.0, 5.0};
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<double> infinities = {inf, inf};
    struct Case {
        const char* name;
        const double* input;
        std::uint64_t n;
        std::uint64_t d;
        bool nullOutput;
        std::uint64_t outputLength;
        std::int32_t status;
    };
    const Case cases[] = {
        {"null input before everything", nullptr, 0, 0, true, 0, 1},
        {"null output before N = 0", points.data(), 0, 2, true, 0, 1},
        {"N = 0 before D = 0", points.data(), 0, 0, false, 0, 0},
        {"D = 0 before the size limit", points.data(), big, 0, false, 0, 1},
        {"D = 0 with one point", points.data(), 1, 0, false, 0, 1},
        {"N at the size limit before the output length", points.data(), big, 2, false, 0, 2},
        {"D at the size limit", points.data(), 3, big, false, 8, 2},
        {"output one double short", points.data(), 3, 2, false, 7, 3},
        {"N = 1 needs no output", points.data(), 1, 2, false, 0, 0},
        {"working memory beyond reach", points.data(), big - 1, big - 1, false, 4 * big, 4},
        {"NaN coordinate", withNaN.data(), 3, 2, false, 8, 5},
        {"infinite coordinates give a NaN distance", infinities.data(), 2, 1, false, 4, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every buffer starts as eight copies of 42.0. The check after the call shows that no case
        // in the table writes to it, whether it fails or not, even where the declared length is
        // zero.
        std::vector<double> out(8, 42.0);
        const std::int32_t status = fastcluster_compute_centroid_linkage(
            c.input, c.n, c.d, c.nullOutput ? nullptr : out.data(), c.outputLength);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(out, std::vector<double>(8, 42.0));
    }
}

// Pairs a status with the merge rows so that two runs can be compared whole.
struct Linkage {
    std::int32_t status;
    std::vector<double> rows;
};

// Rows are sized for n - 1 merges in unsigned arithmetic, so callers must pass n of at least 1.
// The fill value 42.0 shows up in any row the call leaves unwritten.
Linkage run(const std::vector<double>& points, std::uint64_t n, std::uint64_t d) {
    Linkage out{0, std::vector<double>(4 * (n - 1), 42.0)};
    out.status = fastcluster_compute_centroid_linkage(points.data(), n, d, out.rows.data(), out.rows.size());
    return out;
}

// The interleaved vector path must give the plain path's result bit for bit.
TEST(CentroidLinkage, VectorPathMatchesThePlainPath) {
    // InterleavedRows is switched off only around the plain run and on again right after, so every
    // later test uses the vector path again.
    if (!sonvex::InterleavedRows::available()) GTEST_SKIP() << "no vector unit";
    struct Set {
        const char* name;
        std::vector<double> points;
        std::uint64_t n, d;
    };
    std::vector<Set> sets;
    std::mt19937_64 generator(17);
    std::normal_distribution<double> normal;
    std::uniform_int_distribution<int> small(0, 3);
    // The points vector is reused: the "random" set is copied into sets before the tie values
    // overwrite it, and the fixed seed keeps all data the same from run to run.
    for (auto [n, d] : {std::pair<std::uint64_t, std::uint64_t>{400, 8}, {97, 33}, {64, 1}}) {
        std::vector<double> points(n * d);
        for (double& x : points) x = normal(generator);
        sets.push_back({"random", points, n, d});
        // Small integers: equal distances everywhere, decided by the tie rules.
        for (double& x : points) x = small(generator);
        sets.push_back({"ties", points, n, d});
    }
    // Scans of 64 slots and more first bound the distances from float
    // copies of the rows; these sets stretch the bounds: values that round
    // to zero as floats, values beyond float range, per-point scales from
    // 1e-20 to 1e20 (some float sums overflow), and near-duplicates whose
    // distances differ by less than the bounds' width.
    {
        std::uniform_real_distribution<double> exponent(-20.0, 20.0);
        std::vector<double> tiny(200 * 16), huge(200 * 4), scaled(300 * 16), close(300 * 8);
        for (double& x : tiny) x = 1e-300 * normal(generator);
        for (double& x : huge) x = 1e300 * normal(generator);
        // Each of the 300 scaled points gets its own factor 10^e with e uniform in [-20, 20]. The
        // near-duplicates are 20 centres, each used 15 times with noise of size 1e-9, and point i
        // belongs to centre i % 20.
        for (std::size_t i = 0; i < 300; ++i) {
            const double scale = std::pow(10.0, exponent(generator));
            for (std::size_t k = 0; k < 16; ++k) scaled[i * 16 + k] = scale * normal(generator);
        }
        std::vector<double> centres(20 * 8);
        for (double& x : centres) x = normal(generator);
        for (std::size_t i = 0; i < 300; ++i) {
            for (std::size_t k = 0; k < 8; ++k) close[i * 8 + k] = centres[(i % 20) * 8 + k] + 1e-9 * normal(generator);
        }
        sets.push_back({"tiny", tiny, 200, 16});
        sets.push_back({"huge", huge, 200, 4});
        sets.push_back({"scaled", scaled, 300, 16});
        sets.push_back({"near-duplicates", close, 300, 8});
    }
    // Infinite distances only. Merging the first two points gives the
    // centroid (inf, inf), whose distance to either merged point is NaN; only
    // the active nodes may be looked at, so the run still succeeds.
    const double inf = std::numeric_limits<double>::infinity();
    // The first two points are (inf, 0) and (0, inf). The other six are (k·1e200, -k·1e200) for k
    // = 1…6, whose squared distances already overflow, e.g. (1e200)² for k = 1 and 2.
    std::vector<double> infinite = {inf, 0.0, 0.0, inf};
    for (int k = 1; k <= 6; ++k) {
        infinite.push_back(k * 1e200);
        infinite.push_back(-k * 1e200);
    }
    sets.push_back({"infinite distances", infinite, 8, 2});

    for (const Set& set : sets) {
        SCOPED_TRACE(std::string(set.name) + " " + std::to_string(set.n) + "x" + std::to_string(set.d));
        const Linkage vector = run(set.points, set.n, set.d);
        sonvex::InterleavedRows::setEnabled(false);
        const Linkage plain = run(set.points, set.n, set.d);
        sonvex::InterleavedRows::setEnabled(true);
        EXPECT_EQ(vector.status, FASTCLUSTER_OK);
        EXPECT_EQ(vector.status, plain.status);
        // memcmp compares the raw bytes, so any bit difference in any row, even the sign of a
        // zero, fails the test.
        EXPECT_EQ(std::memcmp(vector.rows.data(), plain.rows.data(), vector.rows.size() * sizeof(double)), 0);
    }
}

// The primitive algorithm (merge the globally closest pair of active
// clusters, keep every pairwise distance) with the core's distance and
// centroid arithmetic. Without equal distances it makes the same merges as the
// core, whose kept neighbours and thread-shared scans must not change a bit;
// 700 points of 512 coordinates are enough for both to come into play.
TEST(CentroidLinkage, LargeRunMatchesThePrimitiveAlgorithm) {
    const std::uint64_t n = 700;
    constexpr std::uint64_t d = 512;
    std::vector<double> points(n * d);
    std::mt19937_64 generator(23);
    std::normal_distribution<double> normal;
    for (double& x : points) x = normal(generator);
    const Linkage core = run(points, n, d);
    ASSERT_EQ(core.status, FASTCLUSTER_OK);

    // Squared distance is summed with fma in coordinate order to match the core's arithmetic,
    // because bit-equal rows need the same rounding.
    const auto distance = [](const double* a, const double* b) {
        double sum = 0.0;
        for (std::uint64_t k = 0; k < d; ++k) {
            const double diff = a[k] - b[k];
            sum = std::fma(diff, diff, sum);
        }
        return sum;
    };
    // 2n - 1 = 1399 nodes cover the 700 points and the 699 merged clusters. between keeps squared
    // distances in its lower triangle and takes 1399² doubles, about 15.7 MB.
    const std::uint64_t nodes = 2 * n - 1;
    std::vector<std::vector<double>> rows(nodes);
    std::vector<double> sizes(nodes, 1.0);
    std::vector<bool> active(nodes, false);
    for (std::uint64_t i = 0; i < n; ++i) {
        rows[i].assign(points.begin() + static_cast<std::ptrdiff_t>(i * d),
                       points.begin() + static_cast<std::ptrdiff_t>((i + 1) * d));
        active[i] = true;
    }
    std::vector<std::vector<double>> between(nodes, std::vector<double>(nodes, 0.0));
    for (std::uint64_t i = 0; i < n; ++i) {
        for (std::uint64_t j = 0; j < i; ++j) between[i][j] = distance(rows[i].data(), rows[j].data());
    }
    std::vector<double> expected;
    // Each step scans every active pair with i > j using strict <, so on equal distances the first
    // pair met in this i-then-j order would win.
    for (std::uint64_t step = 0; step + 1 < n; ++step) {
        const std::uint64_t made = n + step;
        double best = std::numeric_limits<double>::infinity();
        std::uint64_t bestI = 0;
        std::uint64_t bestJ = 0;
        for (std::uint64_t i = 0; i < made; ++i) {
            if (!active[i]) continue;
            for (std::uint64_t j = 0; j < i; ++j) {
                if (active[j] && between[i][j] < best) {
                    best = between[i][j];
                    bestI = i;
                    bestJ = j;
                }
            }
        }
        // The row puts the lower index first and takes the square root of the kept squared
        // distance.
        expected.insert(expected.end(), {static_cast<double>(bestJ), static_cast<double>(bestI), std::sqrt(best),
                                         sizes[bestI] + sizes[bestJ]});
        active[bestI] = false;
        active[bestJ] = false;
        rows[made].resize(d);
        const double total = sizes[bestI] + sizes[bestJ];
        for (std::uint64_t k = 0; k < d; ++k) {
            // The new centroid is the size-weighted mean: sizes 1 and 2 at coordinates 0 and 3
            // give (0·1 + 3·2) / 3 = 2.
            rows[made][k] = (rows[bestI][k] * sizes[bestI] + rows[bestJ][k] * sizes[bestJ]) / total;
        }
        sizes[made] = total;
        active[made] = true;
        // Only distances to nodes that are still active are filled, and retired nodes are never
        // read again because the scan skips inactive entries.
        for (std::uint64_t j = 0; j < made; ++j) {
            if (active[j]) between[made][j] = distance(rows[made].data(), rows[j].data());
        }
    }
    ASSERT_EQ(core.rows.size(), expected.size());
    for (std::size_t r = 0; r < expected.size(); r += 4) {
        ASSERT_EQ(std::vector<double>(core.rows.begin() + static_cast<std::ptrdiff_t>(r),
                                      core.rows.begin() + static_cast<std::ptrdiff_t>(r + 4)),
                  std::vector<double>(expected.begin() + static_cast<std::ptrdiff_t>(r),
                                      expected.begin() + static_cast<std::ptrdiff_t>(r + 4)))
            << "merge " << r / 4;
    }
}

// Long scans are shared between threads, as many as the process may run on;
// pinned to one core the same run takes a single thread. Both must give the
// same tree bit for bit.
TEST(CentroidLinkage, ThreadSharedScansMatchOneThread) {
    // Both runs use the same seeded points, so any difference between them comes from how the
    // scans are split.
    const std::uint64_t n = 1100;
    const std::uint64_t d = 1024;
    std::vector<double> points(n * d);
    std::mt19937_64 generator(29);
    std::normal_distribution<double> normal;
    for (double& x : points) x = normal(generator);

    // With fewer than two allowed CPUs the shared run and the pinned run would be the same
    // configuration, so the test skips.
    cpu_set_t allowed;
    ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
    if (CPU_COUNT(&allowed) < 2) GTEST_SKIP() << "one core only";
    const Linkage shared = run(points, n, d);
    cpu_set_t one;
    CPU_ZERO(&one);
    // Pins to the lowest-numbered CPU the process is allowed to use.
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &allowed)) {
            CPU_SET(cpu, &one);
            break;
        }
    }
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    const Linkage single = run(points, n, d);
    // The saved affinity comes back before any status assertion, so a failing check cannot leave
    // the rest of the test binary on one core.
    ASSERT_EQ(::sched_setaffinity(0, sizeof allowed, &allowed), 0);
    ASSERT_EQ(shared.status, FASTCLUSTER_OK);
    ASSERT_EQ(single.status, FASTCLUSTER_OK);
    EXPECT_EQ(std::memcmp(shared.rows.data(), single.rows.data(), shared.rows.size() * sizeof(double)), 0);
}

}  // namespace
