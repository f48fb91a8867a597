/*
 * Builds a mono tap description that captures every process except the given ones, tagged with a
 * fresh random upper-case UUID.
 */
#include "Platform/HAL/CATapDescription.hpp"

#include <uuid/uuid.h>

namespace platform::hal {

CATapDescription CATapDescription::monoGlobalTapButExcludeProcesses(std::vector<AudioObjectID> processes) {
    CATapDescription description;
    description.isMono = true;
    description.isExclusive = true;
    description.processes = std::move(processes);
    uuid_t bytes;
    uuid_generate_random(bytes);
    // 36 characters of UUID text plus the terminating zero.
    char text[37];
    uuid_unparse_upper(bytes, text);
    description.uuid = text;
    return description;
}

}  // namespace platform::hal
