#pragma once

#include <nlohmann/json_fwd.hpp>

#include "Platform/System/EnumCases.hpp"
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::json {
class Reader;
}

namespace korvane {

/// The host-chosen identity of a capture session; compares and hashes by its text.
struct SessionID {
    std::string rawValue;

    SessionID() = default;
    explicit SessionID(std::string raw) : rawValue(std::move(raw)) {}
    const std::string& description() const noexcept { return rawValue; }
    bool operator==(const SessionID&) const = default;
};

/// The two recorded lanes; the raw byte travels in frames, the name in JSON
/// and as the lane file's stem.
enum class Lane : std::uint8_t { mic = 0, system = 1 };

inline constexpr std::array<Lane, 2> allLanes = {Lane::mic, Lane::system};

std::string_view name(Lane lane) noexcept;
std::optional<Lane> laneFromRaw(std::uint8_t raw) noexcept;
std::optional<Lane> laneFromName(std::string_view name) noexcept;

/// A lane's health: "ok", "silent" (three seconds of exact digital silence) or "failed".
enum class LaneHealth { ok, silent, failed };

std::string_view toString(LaneHealth health) noexcept;
std::optional<LaneHealth> laneHealthFromRaw(std::string_view raw) noexcept;

/// Why a capture stopped.
enum class StopReason { requested, deviceLost, systemSuspended, permissionRevoked };

std::string_view toString(StopReason reason) noexcept;
std::optional<StopReason> stopReasonFromRaw(std::string_view raw) noexcept;

struct LaneReport {
    Lane lane = Lane::mic;
    LaneHealth status = LaneHealth::ok;
    bool operator==(const LaneReport&) const = default;
};

struct InputDevice {
    std::string uid;
    std::string name;
    bool operator==(const InputDevice&) const = default;
};

struct InputsReport {
    std::vector<InputDevice> devices;
    std::optional<std::string> systemDefault;  ///< uid of the system's default input
    std::optional<std::string> inUse;          ///< uid of the input the capture uses
    bool operator==(const InputsReport&) const = default;
};

// JSON forms. Writers produce the value's JSON; readers take it from the
// reader's current position and fail with the reader's decoding error
// (an unknown lane name is corrupted data "unknown lane <name>").
nlohmann::json toJson(const SessionID& id);
nlohmann::json toJson(Lane lane);
nlohmann::json toJson(LaneHealth health);
nlohmann::json toJson(StopReason reason);
nlohmann::json toJson(const LaneReport& report);
nlohmann::json toJson(const InputDevice& device);
nlohmann::json toJson(const InputsReport& report);

SessionID readSessionID(const platform::json::Reader& reader);
Lane readLane(const platform::json::Reader& reader);
LaneHealth readLaneHealth(const platform::json::Reader& reader);
StopReason readStopReason(const platform::json::Reader& reader);
LaneReport readLaneReport(const platform::json::Reader& reader);
InputDevice readInputDevice(const platform::json::Reader& reader);

}  // namespace korvane

template <>
struct std::hash<korvane::SessionID> {
    std::size_t operator()(const korvane::SessionID& id) const noexcept {
        return std::hash<std::string>{}(id.rawValue);
    }
};

template <>
struct platform::EnumCases<korvane::LaneHealth> {
    using H = korvane::LaneHealth;
    static constexpr std::array values{H::ok, H::silent, H::failed};
};

template <>
struct platform::EnumCases<korvane::StopReason> {
    using R = korvane::StopReason;
    static constexpr std::array values{R::requested, R::deviceLost, R::systemSuspended, R::permissionRevoked};
};
