#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace platform::ml {
class MLFeatureProvider;
}

namespace sonvex::SortformerOutputs {

// How the Sortformer models' outputs are read: a named output as a shaped
// array of the given element type, widened to 32-bit floats; none when the
// output is absent or of another kind.
std::optional<std::vector<float>> float32Values(const platform::ml::MLFeatureProvider& output, std::string_view name);
std::optional<std::vector<float>> float16Values(const platform::ml::MLFeatureProvider& output, std::string_view name);
// Element 0 of an int32 output that holds at least one element.
std::optional<std::int64_t> firstInt32(const platform::ml::MLFeatureProvider& output, std::string_view name);

}  // namespace sonvex::SortformerOutputs
