#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace sonvex {

// A JSON number that is a whole number within 64 bits (2240.0 counts); none
// for anything else, as the model folders' "metadata.json" readers take it.
std::optional<std::int64_t> wholeNumber(const nlohmann::json& value);

// The object's key as a whole number; none when absent or of another type.
std::optional<std::int64_t> wholeNumber(const nlohmann::json& object, std::string_view key);

// The object's key as a list of whole numbers; none when absent, not a list
// or holding anything else.
std::optional<std::vector<std::int64_t>> wholeNumberList(const nlohmann::json& object, std::string_view key);

// Why a tensor shape read from metadata cannot be used: the first fault met
// walking its dimensions in order.
enum class ShapeFault { none, dimensionBelowOne, tooManyElements };
ShapeFault shapeFault(const std::vector<std::int64_t>& shape);

// Whether a tensor of `first` × `second` elements (`second` at least 1) stays
// within what a multi-array may hold.
bool withinElementLimit(std::int64_t first, std::int64_t second);

}  // namespace sonvex
