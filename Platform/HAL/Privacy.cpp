#include "Platform/HAL/Privacy.hpp"

#include "Platform/HAL/SimulatedSystemImpl.hpp"

namespace platform::hal {

AuthorizationStatus microphoneAuthorizationStatus()
{
    return SimulatedSystem::shared().impl().microphoneAuthorization();
}

bool accessibilityTrusted()
{
    return SimulatedSystem::shared().impl().accessibilityTrusted();
}

}  // namespace platform::hal
