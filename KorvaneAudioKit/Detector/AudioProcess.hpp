#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korvane {

/// One process that uses audio input or output right now.
/// JSON: exactly "pid", "bundleId", "app", "input", "output", "inputs"; an
/// absent bundle id or owning application is written as null.
struct AudioProcess {
    std::int32_t pid = 0;
    std::optional<std::string> bundleId;  ///< as the audio system reports it; none when empty
    std::optional<std::string> app;       ///< bundle id of the owning application
    bool input = false;
    bool output = false;
    std::vector<std::string> inputs;  ///< uids of the input devices it records from

    bool operator==(const AudioProcess&) const = default;
};

nlohmann::json toJson(const AudioProcess& process);

}  // namespace korvane
