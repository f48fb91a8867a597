#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>

namespace sonvex {

// A JSON number that is a whole number within 64 bits (2240.0 counts); none
// for anything else, as the model folders' "metadata.json" readers take it.
std::optional<std::int64_t> wholeNumber(const nlohmann::json& value);

}  // namespace sonvex
