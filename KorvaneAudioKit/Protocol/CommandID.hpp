#pragma once

#include <cstdint>
#include <functional>

namespace korvane {

/// The only protocol version the capture program speaks.
inline constexpr std::int64_t protocolVersion = 5;

/// The host-chosen number of a command, echoed in its reply; written as a
/// bare JSON number. Never checked for uniqueness or order.
struct CommandID {
    std::int64_t rawValue = 0;

    CommandID() = default;
    explicit constexpr CommandID(std::int64_t raw) : rawValue(raw) {}
    bool operator==(const CommandID&) const = default;
};

}  // namespace korvane

template <>
struct std::hash<korvane::CommandID> {
    std::size_t operator()(const korvane::CommandID& id) const noexcept {
        return std::hash<std::int64_t>{}(id.rawValue);
    }
};
