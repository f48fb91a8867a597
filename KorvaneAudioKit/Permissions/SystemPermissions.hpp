#pragma once

#include "KorvaneAudioKit/Server/PermissionSource.hpp"

#include <string_view>

namespace korvane {

/// The capture program's permissions: asks the platform every time and
/// caches nothing. System audio cannot be probed and always reads "unknown";
/// accessibility reads "granted" or "not-determined", never "denied".
class SystemPermissions final : public PermissionSource {
public:
    Permissions current() const override;

    /// Microphone never asked: the system prompt, `changed` once it is
    /// answered (either way). Microphone denied: the microphone privacy pane.
    /// System audio: the screen-capture privacy pane. Accessibility: the
    /// trust check with its prompt. Only the first calls `changed`.
    void request(PermissionKind kind, std::function<void()> changed) const override;

    /// The privacy settings pane's address prefix; a pane name follows it.
    static constexpr std::string_view settingsPrefix = "x-apple.systempreferences:com.apple.preference.security?";

private:
    static void openSettings(std::string_view pane);
};

}  // namespace korvane
