#pragma once

// What the fuzz targets of model metadata ask of a shape read from a file.

#include <cstdint>
#include <vector>

#include "Platform/ML/MLMultiArray.hpp"

namespace korvane::fuzz {

// Whether an array of the shape can be made: every dimension at least 1 and
// the element count within what the model runtime allocates.
inline bool allocatable(const std::vector<std::int64_t>& shape) {
    constexpr std::int64_t limit = platform::ml::maximumElementCount;
    std::int64_t count = 1;
    for (const std::int64_t dimension : shape) {
        if (dimension < 1 || count > limit / dimension) return false;
        count *= dimension;
    }
    return true;
}

}  // namespace korvane::fuzz
