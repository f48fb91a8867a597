#pragma once

#include "KorvaneAudioKit/Capture/CaptureVocabulary.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace korvane {

/// The capture engine's unsolicited notices. `encode` writes "_tag" and the
/// case's fields into an object the caller has opened.
struct CaptureNotice {
    struct Stopped {  // "CaptureStopped"
        SessionID sessionId;
        StopReason reason = StopReason::requested;
        std::uint64_t samples = 0;
        bool operator==(const Stopped&) const = default;
    };
    struct LaneStatus {  // "LaneStatus"
        SessionID sessionId;
        Lane lane = Lane::mic;
        LaneHealth status = LaneHealth::ok;
        bool operator==(const LaneStatus&) const = default;
    };
    struct DeviceChanged {  // "DeviceChanged"
        SessionID sessionId;
        std::optional<std::string> inputDevice;  ///< name of the microphone recorded after the change
        std::uint64_t gapSamples = 0;
        bool operator==(const DeviceChanged&) const = default;
    };
    struct InputsChanged {  // "InputsChanged"
        InputsReport inputs;
        bool operator==(const InputsChanged&) const = default;
    };

    using Value = std::variant<Stopped, LaneStatus, DeviceChanged, InputsChanged>;
    Value value;

    bool operator==(const CaptureNotice&) const = default;

    std::string_view tag() const noexcept;
    void encode(nlohmann::json& object) const;
};

}  // namespace korvane
