/*
 * Names and encodes the capture engine's unsolicited notices, writing each case's fields next to
 * its tag.
 */
#include "KorvaneAudioKit/Capture/CaptureNotice.hpp"

#include <nlohmann/json.hpp>

namespace korvane {

std::string_view CaptureNotice::tag() const noexcept {
    // Indices 0 to 2 match Stopped, LaneStatus and DeviceChanged in Value, and the default covers
    // InputsChanged. Reordering Value means changing this switch.
    switch (value.index()) {
        case 0:
            return "CaptureStopped";
        case 1:
            return "LaneStatus";
        case 2:
            return "DeviceChanged";
        default:
            return "InputsChanged";
    }
}

void CaptureNotice::encode(nlohmann::json& object) const {
    object["_tag"] = std::string(tag());
    if (const auto* stopped = std::get_if<Stopped>(&value)) {
        object["sessionId"] = toJson(stopped->sessionId);
        object["reason"] = toJson(stopped->reason);
        object["samples"] = stopped->samples;
    } else if (const auto* laneStatus = std::get_if<LaneStatus>(&value)) {
        object["sessionId"] = toJson(laneStatus->sessionId);
        object["lane"] = toJson(laneStatus->lane);
        object["status"] = toJson(laneStatus->status);
    } else if (const auto* changed = std::get_if<DeviceChanged>(&value)) {
        object["sessionId"] = toJson(changed->sessionId);
        // An absent device is written as JSON null rather than left out, so the key is always
        // present.
        object["inputDevice"] = changed->inputDevice ? nlohmann::json(*changed->inputDevice) : nlohmann::json(nullptr);
        object["gapSamples"] = changed->gapSamples;
    } else {
        // InputsChanged carries no sessionId, only the inputs report.
        object["inputs"] = toJson(std::get<InputsChanged>(value).inputs);
    }
}

}  // namespace korvane
