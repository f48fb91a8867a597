#pragma once

// The privacy settings of the simulated system, as the world sets them, and
// the system prompts that change them.

#include <functional>

namespace platform::hal {

enum class AuthorizationStatus { notDetermined, restricted, denied, authorized };

// The microphone (audio capture) authorization of this process.
AuthorizationStatus microphoneAuthorizationStatus();

// Asks for microphone access and returns at once. While the status is not
// determined the system shows its prompt; the user's answer (the world's
// permissions.microphoneAnswer, after microphoneAnswerAfter seconds) becomes
// the new status and `completion` is called with whether access was granted.
// A prompt the user never answers never calls it. With the status already
// determined `completion` is called at once with the current answer. The
// completion runs on a thread of the simulated system.
void requestMicrophoneAccess(std::function<void(bool granted)> completion);

// Whether this process is trusted for accessibility.
bool accessibilityTrusted();

// The trust check with the prompt option: when `prompt` is set and the process
// is not trusted, the system shows its prompt (recorded in the trace as
// "privacy.prompt" "accessibility"); trust itself changes only through the
// world ("setAccessibility").
bool accessibilityTrustedWithPrompt(bool prompt);

}  // namespace platform::hal
