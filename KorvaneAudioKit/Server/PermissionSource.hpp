#pragma once

#include "KorvaneAudioKit/Protocol/Permissions.hpp"

#include <functional>

namespace korvane {

/// Permission probing and requests, as the command server uses them.
class PermissionSource {
public:
    virtual ~PermissionSource() = default;

    /// The statuses as they are now. Never fails.
    virtual Permissions current() const = 0;

    /// Starts whatever the platform offers to obtain the permission and
    /// returns at once. Calls `changed` at most once, on any thread, when the
    /// permission situation may have changed (possibly never).
    virtual void request(PermissionKind kind, std::function<void()> changed) const = 0;
};

}  // namespace korvane
