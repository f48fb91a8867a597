/*
 * Formats a random libuuid value as upper-case text.
 */
#include "Platform/System/Uuid.hpp"

#include <uuid/uuid.h>

namespace platform {

std::string makeUuidString() {
    uuid_t value;
    ::uuid_generate_random(value);
    // 36 characters plus the terminating NUL.
    char text[37];
    ::uuid_unparse_upper(value, text);
    return text;
}

}  // namespace platform
