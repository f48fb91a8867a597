/*
 * Reports and requests the program's privacy permissions by querying the platform on each call.
 * current() maps the platform's status to PermissionStatus; request() picks, per kind, the system
 * prompt, a settings pane or the trust prompt, and openSettings builds the pane address from
 * settingsPrefix.
 */
#include "KorvaneAudioKit/Permissions/SystemPermissions.hpp"

#include "Platform/HAL/Privacy.hpp"
#include "Platform/HAL/Workspace.hpp"

#include <memory>
#include <string>

namespace korvane {

namespace hal = platform::hal;

Permissions SystemPermissions::current() const {
    Permissions permissions;
    switch (hal::microphoneAuthorizationStatus()) {
        case hal::AuthorizationStatus::authorized:
            permissions.microphone = PermissionStatus::granted;
            break;
        case hal::AuthorizationStatus::denied:
            permissions.microphone = PermissionStatus::denied;
            break;
        case hal::AuthorizationStatus::restricted:
            permissions.microphone = PermissionStatus::restricted;
            break;
        case hal::AuthorizationStatus::notDetermined:
            permissions.microphone = PermissionStatus::notDetermined;
            break;
        // Any status outside the four named ones reads unknown.
        default:
            permissions.microphone = PermissionStatus::unknown;
            break;
    }
    // There is no way to ask whether system audio may be recorded.
    permissions.systemAudio = PermissionStatus::unknown;
    permissions.accessibility =
        hal::accessibilityTrusted() ? PermissionStatus::granted : PermissionStatus::notDetermined;
    return permissions;
}

void SystemPermissions::request(PermissionKind kind, std::function<void()> changed) const {
    switch (kind) {
        case PermissionKind::microphone:
            switch (hal::microphoneAuthorizationStatus()) {
                case hal::AuthorizationStatus::notDetermined:
                    // The granted flag is ignored, and changed may be empty, so it is checked
                    // before the call.
                    hal::requestMicrophoneAccess([changed = std::move(changed)](bool) {
                        if (changed) {
                            changed();
                        }
                    });
                    return;
                case hal::AuthorizationStatus::denied:
                    openSettings("Privacy_Microphone");
                    return;
                // Authorized or restricted needs nothing; these returns also keep control from
                // falling into the systemAudio case below.
                default:
                    return;
            }
        case PermissionKind::systemAudio:
            openSettings("Privacy_ScreenCapture");
            return;
        case PermissionKind::accessibility:
            hal::accessibilityTrustedWithPrompt(true);
            return;
    }
}

void SystemPermissions::openSettings(std::string_view pane) {
    // For example, pane "Privacy_Microphone" appended to settingsPrefix gives the address handed
    // to openURL.
    std::string url(settingsPrefix);
    url += pane;
    hal::openURL(url);
}

}  // namespace korvane
