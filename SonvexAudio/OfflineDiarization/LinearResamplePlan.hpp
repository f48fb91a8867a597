#pragma once

#include <cstdint>
#include <vector>

namespace sonvex {

// Half-pixel linear interpolation from one frame count to another, worked
// out once and applied to any number of masks of the source length.
struct LinearResamplePlan {
    std::vector<std::int64_t> lowerIndices;
    std::vector<std::int64_t> upperIndices;
    std::vector<float> lowerWeights;
    std::vector<float> upperWeights;
    std::int64_t maxIndex = 0;
    std::int64_t targetCount = 0;

    // `targetCount` values; empty for empty input. Throws
    // std::invalid_argument when `values` is too short for the plan.
    std::vector<float> apply(const std::vector<float>& values) const;
};

// Both counts must be at least 1 (std::invalid_argument otherwise).
LinearResamplePlan makeLinearResamplePlan(std::int64_t sourceCount, std::int64_t targetCount);

}  // namespace sonvex
