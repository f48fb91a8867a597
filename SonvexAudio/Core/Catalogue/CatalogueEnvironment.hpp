#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace sonvex {

// The value of a process environment variable, read afresh at each call; an
// empty value is still a value.
inline std::optional<std::string> catalogueEnvironmentValue(std::string_view name) {
    const std::string key(name);
    if (const char* value = std::getenv(key.c_str())) {
        return std::string(value);
    }
    return std::nullopt;
}

}  // namespace sonvex
