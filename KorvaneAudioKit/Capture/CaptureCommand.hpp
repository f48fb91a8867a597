#pragma once

#include "KorvaneAudioKit/Capture/CaptureVocabulary.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace korvane {

/// The capture engine's commands, read from the host's JSON lines.
struct CaptureCommand {
    struct Start {  // "StartCapture"
        SessionID sessionId;
        std::string directory;
        std::optional<std::string> input;  ///< absent: the host names no input device
        bool systemAudio = false;
        bool operator==(const Start&) const = default;
    };
    struct SelectInput {  // "SelectInput"
        std::optional<std::string> input;
        bool operator==(const SelectInput&) const = default;
    };
    struct Pause {  // "Pause"
        SessionID sessionId;
        bool operator==(const Pause&) const = default;
    };
    struct Resume {  // "Resume"
        SessionID sessionId;
        bool operator==(const Resume&) const = default;
    };
    struct Stop {  // "StopCapture"
        SessionID sessionId;
        bool operator==(const Stop&) const = default;
    };
    struct Finalize {  // "Finalize"
        SessionID sessionId;
        std::string directory;
        bool operator==(const Finalize&) const = default;
    };

    using Value = std::variant<Start, SelectInput, Pause, Resume, Stop, Finalize>;
    Value value;

    bool operator==(const CaptureCommand&) const = default;

    /// Reads the command whose "_tag" the caller has already read, from the
    /// reader's object. Nothing when the tag (compared exactly) is none of
    /// the six capture tags; a missing or unusable member throws the reader's
    /// DecodingError, members read in their table order. Other members are
    /// ignored.
    static std::optional<CaptureCommand> decode(std::string_view tag, const platform::json::Reader& reader);
};

}  // namespace korvane
