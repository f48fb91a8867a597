// Fuzzes the centroid-linkage core with arbitrary sizes, buffer lengths and
// coordinates (NaN, infinities, denormals, and small integers that make
// distance ties). A successful run must describe a valid merge tree; a
// failed one must leave the output buffer untouched. Where the CPU has the
// vector unit, the interleaved path must agree with the plain one bit for bit.

#include "SonvexAudio/OfflineDiarization/Clustering/CentroidLinkage.hpp"
#include "SonvexAudio/OfflineDiarization/Clustering/SquaredDistances.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr double kSentinel = -12345.0;

void require(bool condition) {
    if (!condition) std::abort();
}

void checkTree(const std::vector<double>& out, std::uint64_t n) {
    std::vector<bool> used(2 * n - 1, false);
    std::vector<double> size(2 * n - 1, 1.0);
    for (std::uint64_t k = 0; k + 1 < n; ++k) {
        const double low = out[4 * k], high = out[4 * k + 1];
        const double distance = out[4 * k + 2], count = out[4 * k + 3];
        require(low >= 0 && low < high && high < static_cast<double>(n + k));
        require(low == std::floor(low) && high == std::floor(high));
        const auto a = static_cast<std::size_t>(low), b = static_cast<std::size_t>(high);
        require(!used[a] && !used[b]);
        used[a] = used[b] = true;
        require(!(distance < 0) && !std::isnan(distance));
        require(count == size[a] + size[b]);
        size[n + k] = count;
    }
    require(size[2 * n - 2] == static_cast<double>(n));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t length) {
    if (length < 4) return 0;
    const std::uint64_t n = data[0] % 48;
    const std::uint64_t d = data[1] % 9;
    const std::uint8_t flags = data[2];
    const std::uint8_t shortBy = data[3] % 3;
    data += 4;
    length -= 4;

    std::vector<double> points(n * d, 0.0);
    if (flags & 1) {
        // Small integers: many equal distances, so the tie rules run.
        for (std::size_t i = 0; i < points.size() && i < length; ++i) points[i] = static_cast<double>(data[i] % 4);
    } else {
        const std::size_t bytes = std::min(length, points.size() * sizeof(double));
        // An empty vector may hand out a null pointer, which memcpy must not see.
        if (bytes > 0) std::memcpy(points.data(), data, bytes);
    }

    const std::uint64_t needed = n == 0 ? 0 : 4 * (n - 1);
    const std::uint64_t outputLength = (flags & 2) && needed >= shortBy ? needed - shortBy : needed;
    std::vector<double> out(needed + 1, kSentinel);
    const double* input = (flags & 4) ? nullptr : points.data();
    double* output = (flags & 8) ? nullptr : out.data();

    const std::int32_t status = fastcluster_compute_centroid_linkage(input, n, d, output, outputLength);
    require(status == 0 || status == 1 || status == 3 || status == 5);
    if (status == 0 && n >= 2) {
        checkTree(out, n);
    } else {
        for (double v : out) require(v == kSentinel);
    }
    require(out.back() == kSentinel);

    if (sonvex::InterleavedRows::available()) {
        std::vector<double> plain(needed + 1, kSentinel);
        sonvex::InterleavedRows::setEnabled(false);
        const std::int32_t plainStatus =
            fastcluster_compute_centroid_linkage(input, n, d, output ? plain.data() : nullptr, outputLength);
        sonvex::InterleavedRows::setEnabled(true);
        require(plainStatus == status);
        require(std::memcmp(plain.data(), out.data(), out.size() * sizeof(double)) == 0);
    }
    return 0;
}
