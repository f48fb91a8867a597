/*
 * Gives each permission kind and status its wire text, maps text back through platform::fromRaw,
 * and writes or reads the Permissions object as JSON. The readers take a string from the reader,
 * convert it, and treat text that names no case as corrupted data, so every failure surfaces as
 * the reader's error.
 */
#include "KorvaneAudioKit/Protocol/Permissions.hpp"

#include "Platform/Json/JsonDecoding.hpp"

#include <nlohmann/json.hpp>

#include <string>

namespace korvane {

std::string_view toString(PermissionKind kind) noexcept {
    switch (kind) {
        case PermissionKind::microphone:
            return "microphone";
        case PermissionKind::systemAudio:
            return "system-audio";
        case PermissionKind::accessibility:
            return "accessibility";
    }
    // Reached only for a value outside the listed cases, such as an integer cast to the enum.
    return "";
}

std::optional<PermissionKind> permissionKindFromRaw(std::string_view raw) noexcept {
    return platform::fromRaw<PermissionKind>(raw);
}

std::string_view toString(PermissionStatus status) noexcept {
    switch (status) {
        case PermissionStatus::granted:
            return "granted";
        case PermissionStatus::denied:
            return "denied";
        case PermissionStatus::restricted:
            return "restricted";
        case PermissionStatus::notDetermined:
            return "not-determined";
        case PermissionStatus::unknown:
            return "unknown";
    }
    return "";
}

std::optional<PermissionStatus> permissionStatusFromRaw(std::string_view raw) noexcept {
    return platform::fromRaw<PermissionStatus>(raw);
}

nlohmann::json toJson(PermissionKind kind) { return std::string(toString(kind)); }

nlohmann::json toJson(PermissionStatus status) { return std::string(toString(status)); }

// The member names must match those that readPermissions looks up, or an encoded object would not
// read back.
nlohmann::json toJson(const Permissions& permissions) {
    return nlohmann::json{
        {"microphone", toJson(permissions.microphone)},
        {"system-audio", toJson(permissions.systemAudio)},
        {"accessibility", toJson(permissions.accessibility)},
    };
}

PermissionKind readPermissionKind(const platform::json::Reader& reader) {
    auto text = reader.string();
    auto kind = permissionKindFromRaw(text);
    if (!kind) {
        // For the text "camera" the message is "Cannot initialize PermissionKind from invalid
        // String value camera"; the dereference below relies on corrupted not returning.
        reader.corrupted("Cannot initialize PermissionKind from invalid String value " + text);
    }
    return *kind;
}

PermissionStatus readPermissionStatus(const platform::json::Reader& reader) {
    auto text = reader.string();
    auto status = permissionStatusFromRaw(text);
    if (!status) {
        reader.corrupted("Cannot initialize PermissionStatus from invalid String value " + text);
    }
    return *status;
}

Permissions readPermissions(const platform::json::Reader& reader) {
    Permissions permissions;
    // Members are read in this order and the first failure ends the read, so a missing
    // "microphone" is reported even when the other members are bad too.
    permissions.microphone = readPermissionStatus(reader.member("microphone"));
    permissions.systemAudio = readPermissionStatus(reader.member("system-audio"));
    permissions.accessibility = readPermissionStatus(reader.member("accessibility"));
    return permissions;
}

}  // namespace korvane
