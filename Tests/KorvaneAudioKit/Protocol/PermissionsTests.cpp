/*
 * Checks the wire form of permission records. Statuses and the system-audio key are written
 * hyphenated, and readPermissions accepts only that form. Every kind and status round-trips
 * through toString and its FromRaw parser, while the camel-case spellings are refused.
 */
#include "KorvaneAudioKit/Protocol/Permissions.hpp"

#include "Platform/Json/JsonDecoding.hpp"
#include "Platform/Json/JsonWriter.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using namespace korvane;

TEST(Permissions, WritesSystemAudioWithAHyphenAndReadsItsOwnForm) {
    // The fields are positional: microphone, system audio, accessibility. So this record writes
    // microphone "restricted", system-audio "unknown" and accessibility "not-determined", with the
    // keys coming out in alphabetical order.
    Permissions permissions{PermissionStatus::restricted, PermissionStatus::unknown, PermissionStatus::notDetermined};
    auto json = toJson(permissions);
    EXPECT_EQ(platform::json::writeLine(json),
              R"({"accessibility":"not-determined","microphone":"restricted","system-audio":"unknown"})");
    EXPECT_EQ(readPermissions(platform::json::Reader(json)), permissions);

    // A record keyed "systemAudio" has no "system-audio" key. Reading it fails with keyNotFound on
    // that hyphenated path rather than taking the camel-case key.
    auto withoutSystemAudio =
        nlohmann::json::parse(R"({"accessibility":"granted","microphone":"granted","systemAudio":"granted"})");
    try {
        readPermissions(platform::json::Reader(withoutSystemAudio));
        ADD_FAILURE() << "read a record without system-audio";
    } catch (const platform::json::DecodingError& error) {
        EXPECT_EQ(error.kind(), platform::json::DecodingError::Kind::keyNotFound);
        EXPECT_EQ(error.path(), "system-audio");
    }
}

TEST(Permissions, RawValuesRoundTrip) {
    for (auto kind : allPermissionKinds) {
        EXPECT_EQ(permissionKindFromRaw(toString(kind)), kind);
    }
    // The parsers return something that tests false for text they do not know, here the camel-case
    // spelling.
    EXPECT_FALSE(permissionKindFromRaw("systemAudio"));
    for (auto status : {PermissionStatus::granted, PermissionStatus::denied, PermissionStatus::restricted,
                        PermissionStatus::notDetermined, PermissionStatus::unknown}) {
        EXPECT_EQ(permissionStatusFromRaw(toString(status)), status);
    }
    EXPECT_FALSE(permissionStatusFromRaw("notDetermined"));
}

}  // namespace
