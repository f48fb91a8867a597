#pragma once

#include "KorvaneAudioKit/Protocol/Command.hpp"
#include "KorvaneAudioKit/Protocol/Event.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace korvane {

/// A line that does not read as a command: its id when that much could still
/// be read, and a one-line description of what failed first.
struct LineError {
    std::optional<CommandID> id;
    std::string detail;

    bool operator==(const LineError&) const = default;
};

/// Converts between the protocol's text lines and its messages. Keeps no
/// state; every call parses or writes on its own.
class LineCodec {
public:
    LineCodec() = delete;

    /// One input line, without its terminator, to a command or a LineError.
    /// Never throws. Details: "missing <member>", "bad <path>" (a wrong type
    /// or a null; the top value has an empty path), or the failure's own text
    /// ("unknown command <tag>", a raw-value reader's text, the parser's text
    /// for bytes that are not JSON).
    static std::variant<Command, LineError> decodeCommand(std::string_view line);

    /// The event's JSON text, keys sorted and "/" unescaped, on one line and
    /// without a terminator. Throws platform::json::EncodingError.
    static std::string encode(const Event& event);
};

}  // namespace korvane
