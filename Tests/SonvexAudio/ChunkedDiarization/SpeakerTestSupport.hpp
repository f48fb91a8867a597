#pragma once

// Embeddings with known distances for the speaker database tests.

#include <cmath>
#include <cstddef>
#include <vector>

namespace sonvex::testing {

// A unit 256-value embedding along axis `a`, turned towards axis `b` so that
// its cosine distance to the pure axis `a` is `distance` (0...1).
inline std::vector<float> embeddingAt(std::size_t a, std::size_t b = 1, float distance = 0) {
    std::vector<float> e(256, 0.0f);
    const float similarity = 1 - distance;
    e[a] = similarity;
    e[b] += std::sqrt(std::max(0.0f, 1 - similarity * similarity));
    return e;
}

}  // namespace sonvex::testing
