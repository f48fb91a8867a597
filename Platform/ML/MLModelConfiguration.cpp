/*
 * Converts compute-unit choices to and from their display names and raw integer values, and
 * refuses raw values outside the enum's declared range.
 */
#include "Platform/ML/MLModelConfiguration.hpp"

namespace platform::ml {

std::string_view toString(MLComputeUnits units) noexcept {
    switch (units) {
        case MLComputeUnits::cpuOnly:
            return "cpuOnly";
        case MLComputeUnits::cpuAndGPU:
            return "cpuAndGPU";
        case MLComputeUnits::all:
            return "all";
        case MLComputeUnits::cpuAndNeuralEngine:
            return "cpuAndNeuralEngine";
    }
    return "unknown";
}

std::optional<MLComputeUnits> computeUnitsFromRaw(int rawValue) noexcept {
    // Only 0 through 3, the four declared enumerators, are accepted; -1 or 4 give nothing.
    if (rawValue < 0 || rawValue > 3) return std::nullopt;
    return static_cast<MLComputeUnits>(rawValue);
}

}  // namespace platform::ml
