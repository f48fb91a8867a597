/*
 * Thin wrappers that answer privacy questions from the shared simulated system, reading its
 * current state on each call.
 */
#include "Platform/HAL/Privacy.hpp"

#include "Platform/HAL/SimulatedSystemImpl.hpp"

namespace platform::hal {

AuthorizationStatus microphoneAuthorizationStatus() {
    return SimulatedSystem::shared().impl().microphoneAuthorization();
}

void requestMicrophoneAccess(std::function<void(bool granted)> completion) {
    SimulatedSystem::shared().impl().requestMicrophoneAccess(std::move(completion));
}

// Passing false means an untrusted process records no prompt.
bool accessibilityTrusted() { return SimulatedSystem::shared().impl().accessibilityTrusted(false); }

bool accessibilityTrustedWithPrompt(bool prompt) {
    return SimulatedSystem::shared().impl().accessibilityTrusted(prompt);
}

}  // namespace platform::hal
