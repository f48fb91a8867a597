#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform::ml {

// Where a model may run. This runtime always computes on the CPU; the choice
// is recorded and reported, not obeyed.
enum class MLComputeUnits : int {
    cpuOnly = 0,
    cpuAndGPU = 1,
    all = 2,
    cpuAndNeuralEngine = 3,
};

// "cpuOnly", "cpuAndGPU", "all", "cpuAndNeuralEngine".
std::string_view toString(MLComputeUnits units) noexcept;
std::optional<MLComputeUnits> computeUnitsFromRaw(int rawValue) noexcept;

// Settings a model is loaded with. A shared object: callers hold it by
// shared_ptr and may hand the same one to several loads; a loaded model keeps
// its own copy.
class MLModelConfiguration {
public:
    MLComputeUnits computeUnits() const noexcept { return computeUnits_; }
    void setComputeUnits(MLComputeUnits units) noexcept { computeUnits_ = units; }

    // Recorded only: the CPU path always accumulates in single precision.
    bool allowLowPrecisionAccumulationOnGPU() const noexcept { return allowLowPrecisionAccumulationOnGPU_; }
    void setAllowLowPrecisionAccumulationOnGPU(bool allow) noexcept { allowLowPrecisionAccumulationOnGPU_ = allow; }

    // The function of a multi-function bundle to load; none loads the
    // bundle's default function.
    const std::optional<std::string>& functionName() const noexcept { return functionName_; }
    void setFunctionName(std::optional<std::string> name) { functionName_ = std::move(name); }

private:
    MLComputeUnits computeUnits_ = MLComputeUnits::all;
    bool allowLowPrecisionAccumulationOnGPU_ = false;
    std::optional<std::string> functionName_;
};

}  // namespace platform::ml
