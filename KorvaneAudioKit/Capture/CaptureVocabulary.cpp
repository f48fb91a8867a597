/*
 * Converts the capture vocabulary between enum values, wire bytes, text and JSON. It also reads
 * lanes, health values, stop reasons, lane reports and input devices back from a JSON reader, and
 * reports unknown text through the reader's corrupted call.
 */
#include "KorvaneAudioKit/Capture/CaptureVocabulary.hpp"

#include "Platform/Json/JsonDecoding.hpp"

#include <nlohmann/json.hpp>

namespace korvane {

// Any value other than mic is named "system".
std::string_view name(Lane lane) noexcept { return lane == Lane::mic ? "mic" : "system"; }

std::optional<Lane> laneFromRaw(std::uint8_t raw) noexcept {
    switch (raw) {
        // Only bytes 0 and 1 map to lanes; any other byte gives nothing.
        case 0:
            return Lane::mic;
        case 1:
            return Lane::system;
        default:
            return std::nullopt;
    }
}

std::optional<Lane> laneFromName(std::string_view text) noexcept {
    // The match against name() is exact and case-sensitive, so "Mic" gives nothing.
    for (Lane lane : allLanes) {
        if (name(lane) == text) {
            return lane;
        }
    }
    return std::nullopt;
}

std::string_view toString(LaneHealth health) noexcept {
    switch (health) {
        case LaneHealth::ok:
            return "ok";
        case LaneHealth::silent:
            return "silent";
        case LaneHealth::failed:
            return "failed";
    }
    // Reached only for a value outside the enumerators, which falls back to "ok".
    return "ok";
}

std::optional<LaneHealth> laneHealthFromRaw(std::string_view raw) noexcept {
    return platform::fromRaw<LaneHealth>(raw);
}

std::string_view toString(StopReason reason) noexcept {
    switch (reason) {
        case StopReason::requested:
            return "requested";
        case StopReason::deviceLost:
            return "deviceLost";
        case StopReason::systemSuspended:
            return "systemSuspended";
        case StopReason::permissionRevoked:
            return "permissionRevoked";
    }
    // Reached only for a value outside the enumerators, which falls back to "requested".
    return "requested";
}

std::optional<StopReason> stopReasonFromRaw(std::string_view raw) noexcept {
    return platform::fromRaw<StopReason>(raw);
}

// A session id is written as its bare raw string.
nlohmann::json toJson(const SessionID& id) { return id.rawValue; }

nlohmann::json toJson(Lane lane) { return std::string(name(lane)); }

nlohmann::json toJson(LaneHealth health) { return std::string(toString(health)); }

nlohmann::json toJson(StopReason reason) { return std::string(toString(reason)); }

nlohmann::json toJson(const LaneReport& report) {
    return nlohmann::json{{"lane", toJson(report.lane)}, {"status", toJson(report.status)}};
}

nlohmann::json toJson(const InputDevice& device) { return nlohmann::json{{"uid", device.uid}, {"name", device.name}}; }

nlohmann::json toJson(const InputsReport& report) {
    // Built as an explicit array, so a report with no devices encodes as [] rather than null.
    nlohmann::json devices = nlohmann::json::array();
    for (const auto& device : report.devices) {
        devices.push_back(toJson(device));
    }
    nlohmann::json object = nlohmann::json::object();
    object["devices"] = std::move(devices);
    // An absent systemDefault or inUse is written as null, so both keys are always present.
    object["systemDefault"] = report.systemDefault ? nlohmann::json(*report.systemDefault) : nlohmann::json(nullptr);
    object["inUse"] = report.inUse ? nlohmann::json(*report.inUse) : nlohmann::json(nullptr);
    return object;
}

SessionID readSessionID(const platform::json::Reader& reader) { return SessionID(reader.string()); }

Lane readLane(const platform::json::Reader& reader) {
    const std::string text = reader.string();
    if (auto lane = laneFromName(text)) {
        return *lane;
    }
    // Example: the lane text "speaker" is reported as "unknown lane speaker".
    reader.corrupted("unknown lane " + text);
}

LaneHealth readLaneHealth(const platform::json::Reader& reader) {
    const std::string text = reader.string();
    if (auto health = laneHealthFromRaw(text)) {
        return *health;
    }
    reader.corrupted("Cannot initialize LaneHealth from invalid String value " + text);
}

StopReason readStopReason(const platform::json::Reader& reader) {
    const std::string text = reader.string();
    if (auto reason = stopReasonFromRaw(text)) {
        return *reason;
    }
    reader.corrupted("Cannot initialize StopReason from invalid String value " + text);
}

LaneReport readLaneReport(const platform::json::Reader& reader) {
    // The lane is read and checked before the status, so a bad lane is the one reported.
    const Lane lane = readLane(reader.member("lane"));
    return LaneReport{lane, readLaneHealth(reader.member("status"))};
}

InputDevice readInputDevice(const platform::json::Reader& reader) {
    // Braced initialisation evaluates its arguments left to right, so uid is read before name.
    return InputDevice{reader.get<std::string>("uid"), reader.get<std::string>("name")};
}

}  // namespace korvane
