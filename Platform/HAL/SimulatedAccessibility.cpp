// Running applications of the simulated system, the responsible process of
// each process, and what accessibility reads of them.
#include <algorithm>

#include "Platform/HAL/SimulatedSystemImpl.hpp"

namespace platform::hal {

// Returns a copy taken under the lock, so callers can iterate it after the lock is released.
std::vector<ApplicationDescription> SimulatedSystem::Impl::applications() {
    ensureLoaded();
    std::lock_guard lock(mutex_);
    return state_.applications;
}

// The prompt is only recorded, and only for an untrusted process; it never changes the trust
// setting.
bool SimulatedSystem::Impl::accessibilityTrusted(bool prompt) {
    ensureLoaded();
    std::lock_guard lock(mutex_);
    bool trusted = state_.permissions.accessibility;
    if (prompt && !trusted) {
        record("privacy.prompt", 0, "accessibility");
    }
    return trusted;
}

std::optional<ApplicationDescription> SimulatedSystem::Impl::application(std::int32_t pid) {
    ensureLoaded();
    std::lock_guard lock(mutex_);
    for (const auto& app : state_.applications) {
        if (app.pid == pid) {
            return app;
        }
    }
    return std::nullopt;
}

bool SimulatedSystem::Impl::responsibilityLookup() {
    ensureLoaded();
    std::lock_guard lock(mutex_);
    return state_.responsibilityLookup;
}

// A known process answers its responsiblePid or itself; an application with no process entry
// answers itself; any other pid gives -1.
std::int32_t SimulatedSystem::Impl::responsibleFor(std::int32_t pid) {
    ensureLoaded();
    std::lock_guard lock(mutex_);
    if (auto* process = processByPid(pid)) {
        return process->desc.responsiblePid.value_or(pid);
    }
    for (const auto& app : state_.applications) {
        if (app.pid == pid) {
            return pid;
        }
    }
    return -1;
}

// Nullopt only for an unknown pid; a known process answers its executable as described.
std::optional<std::string> SimulatedSystem::Impl::executableName(std::int32_t pid) {
    ensureLoaded();
    std::lock_guard lock(mutex_);
    if (auto* process = processByPid(pid)) {
        return process->desc.executable;
    }
    return std::nullopt;
}

// Traces one accessibility read as "ax.read" with detail "<pid> <attribute>", for example "42
// title".
void SimulatedSystem::Impl::recordAccessibility(std::int32_t pid, std::string_view attribute) {
    std::lock_guard lock(mutex_);
    record("ax.read", 0, std::to_string(pid) + " " + std::string(attribute));
}

}  // namespace platform::hal
