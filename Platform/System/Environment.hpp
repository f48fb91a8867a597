#pragma once

#include <optional>
#include <string>

namespace platform {

// The value of an environment variable, or nothing when it is not set. A
// variable set to the empty string gives "".
std::optional<std::string> environmentValue(const char* name);

}  // namespace platform
