/*
 * Answers process-name and symbol-lookup calls from the shared simulated system's world state.
 */
#include "Platform/HAL/ProcessInfo.hpp"

#include <algorithm>
#include <cstring>

#include "Platform/HAL/SimulatedSystemImpl.hpp"

namespace platform::hal {

namespace {

// A plain function with the ResponsibleForFunction signature, so lookupDefaultSymbol can hand out
// its address.
std::int32_t responsibleFor(std::int32_t pid) { return SimulatedSystem::shared().impl().responsibleFor(pid); }

}  // namespace

int proc_name(std::int32_t pid, void* buffer, std::uint32_t bufferSize) {
    auto name = SimulatedSystem::shared().impl().executableName(pid);
    if (!name || name->empty() || buffer == nullptr || bufferSize == 0) {
        return 0;
    }
    // One byte is kept for the terminator: a 10-character name in an 8-byte buffer writes 7 bytes
    // plus zero and returns 7.
    auto length = std::min<std::size_t>(name->size(), bufferSize - 1);
    std::memcpy(buffer, name->data(), length);
    static_cast<char*>(buffer)[length] = '\0';
    return static_cast<int>(length);
}

void* lookupDefaultSymbol(std::string_view name) {
    if (name == "responsibility_get_pid_responsible_for_pid" &&
        SimulatedSystem::shared().impl().responsibilityLookup()) {
        return reinterpret_cast<void*>(&responsibleFor);
    }
    return nullptr;
}

}  // namespace platform::hal
