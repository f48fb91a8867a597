#pragma once

#include <nlohmann/json_fwd.hpp>

#include "Platform/System/EnumCases.hpp"
#include <array>
#include <optional>
#include <string_view>

namespace platform::json {
class Reader;
}

namespace korvane {

/// A permission the host can ask for; its raw text is also the wire name.
enum class PermissionKind { microphone, systemAudio, accessibility };

inline constexpr std::array<PermissionKind, 3> allPermissionKinds = {
    PermissionKind::microphone, PermissionKind::systemAudio, PermissionKind::accessibility};

/// "microphone", "system-audio", "accessibility".
std::string_view toString(PermissionKind kind) noexcept;
std::optional<PermissionKind> permissionKindFromRaw(std::string_view raw) noexcept;

enum class PermissionStatus { granted, denied, restricted, notDetermined, unknown };

/// "granted", "denied", "restricted", "not-determined", "unknown".
std::string_view toString(PermissionStatus status) noexcept;
std::optional<PermissionStatus> permissionStatusFromRaw(std::string_view raw) noexcept;

/// The three permissions that recording and meeting detection depend on.
/// JSON: exactly "microphone", "system-audio" (the field `systemAudio`) and
/// "accessibility", each a status string.
struct Permissions {
    PermissionStatus microphone = PermissionStatus::unknown;
    PermissionStatus systemAudio = PermissionStatus::unknown;
    PermissionStatus accessibility = PermissionStatus::unknown;

    bool operator==(const Permissions&) const = default;
};

nlohmann::json toJson(const Permissions& permissions);
nlohmann::json toJson(PermissionKind kind);
nlohmann::json toJson(PermissionStatus status);

// Readers fail with the reader's DecodingError; a text that is no raw value
// is corrupted data naming the type and the value.
PermissionKind readPermissionKind(const platform::json::Reader& reader);
PermissionStatus readPermissionStatus(const platform::json::Reader& reader);
Permissions readPermissions(const platform::json::Reader& reader);

}  // namespace korvane

template <>
struct platform::EnumCases<korvane::PermissionKind> {
    static constexpr auto values = korvane::allPermissionKinds;
};

template <>
struct platform::EnumCases<korvane::PermissionStatus> {
    using S = korvane::PermissionStatus;
    static constexpr std::array values{S::granted, S::denied, S::restricted, S::notDetermined, S::unknown};
};
