#pragma once

#include "KorvaneAudioKit/Capture/CaptureFailure.hpp"
#include "KorvaneAudioKit/Capture/CaptureNotice.hpp"
#include "KorvaneAudioKit/Capture/CaptureReply.hpp"
#include "KorvaneAudioKit/Detector/DetectionEvent.hpp"
#include "KorvaneAudioKit/Protocol/CommandID.hpp"
#include "KorvaneAudioKit/Protocol/Permissions.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <variant>

namespace korvane {

/// The content of a successful answer.
struct ReplyBody {
    struct Hello {  // "Hello"
        std::int64_t protocol = protocolVersion;
        std::string version;
        bool operator==(const Hello&) const = default;
    };
    struct Permissions {  // "Permissions", the record under "permissions"
        korvane::Permissions permissions;
        bool operator==(const Permissions&) const = default;
    };
    /// The capture reply's own object, flat.
    struct Capture {
        CaptureReply reply;
        bool operator==(const Capture&) const = default;
    };
    struct Detecting {  // "Detecting", nothing else
        bool operator==(const Detecting&) const = default;
    };

    using Value = std::variant<Hello, Permissions, Capture, Detecting>;
    Value value;

    bool operator==(const ReplyBody&) const = default;

    /// Writes "_tag" and the members into an object the caller has opened.
    void encode(nlohmann::json& object) const;
};

/// The content of a failed answer.
struct Failure {
    struct InvalidCommand {  // "InvalidCommand"
        std::string detail;
        bool operator==(const InvalidCommand&) const = default;
    };
    /// The capture failure's own object, flat.
    struct Capture {
        CaptureFailure failure;
        bool operator==(const Capture&) const = default;
    };

    using Value = std::variant<InvalidCommand, Capture>;
    Value value;

    bool operator==(const Failure&) const = default;

    void encode(nlohmann::json& object) const;
};

/// "Ok" with the body under "body", or "Failed" with the failure under "reason".
struct ReplyResult {
    struct Ok {
        ReplyBody body;
        bool operator==(const Ok&) const = default;
    };
    struct Failed {
        Failure reason;
        bool operator==(const Failed&) const = default;
    };

    using Value = std::variant<Ok, Failed>;
    Value value;

    bool operator==(const ReplyResult&) const = default;

    void encode(nlohmann::json& object) const;
};

/// One line the program writes on standard output.
struct Event {
    struct Reply {  // "Reply": "id", "result"
        CommandID id;
        ReplyResult result;
        bool operator==(const Reply&) const = default;
    };
    struct PermissionsChanged {  // "PermissionsChanged": "permissions"
        korvane::Permissions permissions;
        bool operator==(const PermissionsChanged&) const = default;
    };
    /// The detection event's own object, flat.
    struct Detection {
        DetectionEvent event;
        bool operator==(const Detection&) const = default;
    };
    /// The capture notice's own object, flat.
    struct Capture {
        CaptureNotice notice;
        bool operator==(const Capture&) const = default;
    };

    using Value = std::variant<Reply, PermissionsChanged, Detection, Capture>;
    Value value;

    bool operator==(const Event&) const = default;

    /// The line's top object.
    nlohmann::json toJson() const;
};

}  // namespace korvane
