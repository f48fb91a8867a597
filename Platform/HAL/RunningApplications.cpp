/*
 * Lists the shared simulated system's applications as RunningApplication values, searching the
 * list by process id or by bundle identifier.
 */
#include "Platform/HAL/RunningApplications.hpp"

#include "Platform/HAL/SimulatedSystem.hpp"

namespace platform::hal {

namespace {

RunningApplication running(const ApplicationDescription& app) {
    return RunningApplication{app.pid, app.bundleId, app.name};
}

}  // namespace

std::optional<RunningApplication> runningApplication(std::int32_t pid) {
    // The first application in list order with this pid wins.
    for (const auto& app : SimulatedSystem::shared().applications()) {
        if (app.pid == pid) {
            return running(app);
        }
    }
    return std::nullopt;
}

std::vector<RunningApplication> runningApplications(std::string_view bundleIdentifier) {
    std::vector<RunningApplication> found;
    for (const auto& app : SimulatedSystem::shared().applications()) {
        // Applications without a bundle identifier never match, not even an empty one.
        if (app.bundleId && *app.bundleId == bundleIdentifier) {
            found.push_back(running(app));
        }
    }
    return found;
}

}  // namespace platform::hal
