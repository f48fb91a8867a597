/*
 * Hands a non-empty address to the simulated system's openURL; an empty address is refused with
 * false.
 */
#include "Platform/HAL/Workspace.hpp"

#include "Platform/HAL/SimulatedSystemImpl.hpp"

namespace platform::hal {

bool openURL(std::string_view url) {
    if (url.empty()) {
        return false;
    }
    SimulatedSystem::shared().impl().openURL(url);
    return true;
}

}  // namespace platform::hal
