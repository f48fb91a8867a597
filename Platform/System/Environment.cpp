/*
 * Copies an environment variable's value into a string, so later changes to the environment leave
 * the result alone.
 */
#include "Platform/System/Environment.hpp"

#include <cstdlib>

namespace platform {

std::optional<std::string> environmentValue(const char* name) {
    if (const char* value = std::getenv(name)) {
        return std::string(value);
    }
    return std::nullopt;
}

}  // namespace platform
