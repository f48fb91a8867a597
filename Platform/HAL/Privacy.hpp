#pragma once

// The privacy settings of the simulated system, as the world sets them.

namespace platform::hal {

enum class AuthorizationStatus { notDetermined, restricted, denied, authorized };

// The microphone (audio capture) authorization of this process.
AuthorizationStatus microphoneAuthorizationStatus();

// Whether this process is trusted for accessibility.
bool accessibilityTrusted();

}  // namespace platform::hal
