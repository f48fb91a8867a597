/*
 * Builds a failure's message once, at construction, and encodes the case into a JSON object under
 * its tag.
 */
#include "KorvaneAudioKit/Capture/CaptureFailure.hpp"

#include <nlohmann/json.hpp>

namespace korvane {

CaptureFailure::CaptureFailure(Value value) : value_(std::move(value)) {
    // what() returns a pointer into message_, so the text lives as long as the object. For
    // example, NotCapturing for session "s1" gives "NotCapturing s1".
    if (const auto* failed = std::get_if<CaptureFailed>(&value_)) {
        message_ = failed->detail;
    } else if (const auto* notCapturing = std::get_if<NotCapturing>(&value_)) {
        message_ = "NotCapturing " + notCapturing->sessionId.rawValue;
    } else {
        message_ = "Busy " + std::get<Busy>(value_).sessionId.rawValue;
    }
}

std::string_view CaptureFailure::tag() const noexcept {
    // The indices follow the order of Value's alternatives, so reordering them means changing this
    // switch.
    switch (value_.index()) {
        case 0:
            return "CaptureFailed";
        case 1:
            return "NotCapturing";
        default:
            return "Busy";
    }
}

void CaptureFailure::encode(nlohmann::json& object) const {
    object["_tag"] = std::string(tag());
    if (const auto* failed = std::get_if<CaptureFailed>(&value_)) {
        object["detail"] = failed->detail;
    } else if (const auto* notCapturing = std::get_if<NotCapturing>(&value_)) {
        object["sessionId"] = toJson(notCapturing->sessionId);
    } else {
        object["sessionId"] = toJson(std::get<Busy>(value_).sessionId);
    }
}

}  // namespace korvane
