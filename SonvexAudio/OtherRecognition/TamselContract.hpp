#pragma once

// The host side of the Tamsel model contract: the byte encoding of a context
// and its options, the model's input and output tensors, and the decision
// taken from the outputs (TamselManager's encodeInputs, decide and
// validateModelDescription use these records).

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace platform::ml {
class MLFeatureProvider;
class MLMultiArray;
}  // namespace platform::ml

namespace sonvex {

namespace TamselLimits {
// UTF-8 bytes of the context and of each option that reach the model.
inline constexpr std::int64_t contextByteLimit = 224;
inline constexpr std::int64_t optionByteLimit = 96;
// The model's option slots, and the most options a call may give.
inline constexpr std::int64_t maximumOptions = 32;
inline constexpr std::int64_t minimumOptions = 2;
}  // namespace TamselLimits

// The model's inputs for one call: byte + 1 for each kept byte, 0 for an
// empty position; options occupy slots 0 to count - 1 in the order given.
struct TamselEncodedInput {
    std::array<std::int32_t, TamselLimits::contextByteLimit> contextIds{};
    // Option-major: slot k, then byte i.
    std::array<std::int32_t, TamselLimits::maximumOptions * TamselLimits::optionByteLimit> optionIds{};
    std::array<std::int32_t, TamselLimits::maximumOptions> optionMask{};
    bool contextWasTruncated = false;
    std::vector<std::int64_t> truncatedOptionIndices;
};

// What the host decides from one prediction's outputs.
struct TamselDecision {
    std::int64_t selectedIndex = 0;
    // The first count logits, their softmax, and the model's first count
    // probabilities.
    std::vector<float> liveLogits;
    std::vector<float> probabilities;
    std::vector<float> liveRawProbabilities;
};

// One value per option slot, as the model's outputs hold them.
using TamselSlotValues = std::array<float, TamselLimits::maximumOptions>;

namespace TamselTensors {

inline constexpr std::string_view contextIds = "context_ids";
inline constexpr std::string_view optionIds = "option_ids";
inline constexpr std::string_view optionMask = "option_mask";
inline constexpr std::string_view logits = "logits";
inline constexpr std::string_view probabilities = "probabilities";

// An int32 array of `shape` holding `values` in row-major order. Throws
// platform::ml::MLModelError when the count does not match the shape.
std::shared_ptr<platform::ml::MLMultiArray> makeInt32Array(std::span<const std::int32_t> values,
                                                           std::vector<std::int64_t> shape);

// The 32 values of the output `name`: it must be a float32 array of shape
// exactly [1, 32] (read through its strides). Anything else throws
// TamselError::invalidOutput("<name> must be float32 [1, 32]").
TamselSlotValues readOutputVector(std::string_view name, const platform::ml::MLFeatureProvider& provider);

}  // namespace TamselTensors

}  // namespace sonvex
