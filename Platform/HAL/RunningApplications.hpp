#pragma once

// The running applications of the simulated system, as the workspace lists
// them: by process id and by bundle identifier.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::hal {

struct RunningApplication {
    std::int32_t processIdentifier = 0;
    std::optional<std::string> bundleIdentifier;
    std::string localizedName;
};

// The application with this process id, if one runs.
std::optional<RunningApplication> runningApplication(std::int32_t pid);

// The running applications whose bundle identifier is exactly this one, in
// the order the system lists them.
std::vector<RunningApplication> runningApplications(std::string_view bundleIdentifier);

}  // namespace platform::hal
