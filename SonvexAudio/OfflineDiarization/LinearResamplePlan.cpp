/*
 * Precomputes, for each target position, the two source indices it reads and their weights, so
 * apply() turns any source-length vector into targetCount values with two multiplications each.
 * makeLinearResamplePlan fills the four parallel vectors and maxIndex; apply only reads them and
 * keeps no state between calls.
 */
#include "SonvexAudio/OfflineDiarization/LinearResamplePlan.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace sonvex {

LinearResamplePlan makeLinearResamplePlan(std::int64_t sourceCount, std::int64_t targetCount) {
    if (sourceCount < 1 || targetCount < 1) throw std::invalid_argument("resample plan needs counts of at least 1");
    LinearResamplePlan plan;
    plan.targetCount = targetCount;
    const auto t = static_cast<std::size_t>(targetCount);
    plan.lowerIndices.resize(t);
    plan.upperIndices.resize(t);
    plan.lowerWeights.resize(t);
    plan.upperWeights.resize(t);
    const float ratio = static_cast<float>(targetCount) / static_cast<float>(sourceCount);
    const auto last = static_cast<float>(sourceCount - 1);
    for (std::size_t i = 0; i < t; ++i) {
        // Maps the centre of target cell i back to source coordinates. Example: 4 source frames to
        // 2 gives ratio 0.5; i=0 gives p=0.5 (indices 0 and 1, weights 0.5 each), and i=1 gives
        // p=2.5 (indices 2 and 3).
        float p = (static_cast<float>(i) + 0.5f) / ratio - 0.5f;
        p = std::min(p, last);
        // The negated test also turns NaN into 0. With one source frame, last is 0, so every p
        // ends at 0 and both indices are 0.
        if (!(p > 0.0f)) p = 0.0f;
        const auto lower = static_cast<std::int64_t>(std::floor(p));
        // At the last frame upper equals lower and upperWeight is 0, so no read goes past the
        // source.
        const std::int64_t upper = std::min(sourceCount - 1, lower + 1);
        const float upperWeight = p - static_cast<float>(lower);
        plan.lowerIndices[i] = lower;
        plan.upperIndices[i] = upper;
        plan.upperWeights[i] = upperWeight;
        plan.lowerWeights[i] = 1.0f - upperWeight;
        plan.maxIndex = std::max(plan.maxIndex, upper);
    }
    return plan;
}

std::vector<float> LinearResamplePlan::apply(const std::vector<float>& values) const {
    if (values.empty()) return {};
    // maxIndex is the largest index any step reads, so values longer than maxIndex + 1 are
    // accepted and their tail is ignored.
    if (static_cast<std::int64_t>(values.size()) <= maxIndex)
        throw std::invalid_argument("mask shorter than the resample plan");
    std::vector<float> result(static_cast<std::size_t>(targetCount));
    for (std::size_t i = 0; i < result.size(); ++i) {
        const float low = values[static_cast<std::size_t>(lowerIndices[i])] * lowerWeights[i];
        const float high = values[static_cast<std::size_t>(upperIndices[i])] * upperWeights[i];
        result[i] = low + high;
    }
    return result;
}

}  // namespace sonvex
