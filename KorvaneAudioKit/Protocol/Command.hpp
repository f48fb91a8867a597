#pragma once

#include "KorvaneAudioKit/Capture/CaptureCommand.hpp"
#include "KorvaneAudioKit/Protocol/CommandID.hpp"
#include "KorvaneAudioKit/Protocol/Permissions.hpp"

#include <cstdint>
#include <variant>

namespace platform::json {
class Reader;
}

namespace korvane {

/// One command line of the host, protocol 5.
struct Command {
    struct Hello {  // "Hello"
        CommandID id;
        std::int64_t protocol = 0;
        bool operator==(const Hello&) const = default;
    };
    struct Permissions {  // "Permissions"
        CommandID id;
        bool operator==(const Permissions&) const = default;
    };
    struct RequestPermission {  // "RequestPermission"
        CommandID id;
        PermissionKind kind = PermissionKind::microphone;
        bool operator==(const RequestPermission&) const = default;
    };
    struct StartDetection {  // "StartDetection"
        CommandID id;
        bool operator==(const StartDetection&) const = default;
    };
    /// The capture command's own tag: "StartCapture", "SelectInput", "Pause",
    /// "Resume", "StopCapture" or "Finalize".
    struct Capture {
        CommandID id;
        CaptureCommand command;
        bool operator==(const Capture&) const = default;
    };

    using Value = std::variant<Hello, Permissions, RequestPermission, StartDetection, Capture>;
    Value value;

    bool operator==(const Command&) const = default;

    CommandID id() const;

    /// Reads a command from the top object: "_tag" (a string), then "id" (an
    /// integer), then the members of the case. An unknown tag is corrupted
    /// data at "_tag", "unknown command <tag>". Throws the reader's
    /// DecodingError; members the case does not read are ignored.
    static Command decode(const platform::json::Reader& reader);
};

}  // namespace korvane
