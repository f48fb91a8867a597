/*
 * Tests SystemPermissions against privacy settings loaded from JSON. current() maps platform
 * statuses into Permissions, and request() shows a system prompt, opens a settings pane or does
 * nothing. Only an answered prompt triggers the callback. The answer arrives on another thread, so
 * tests count callbacks in an atomic and poll with runMainUntil. The simulator's trace records
 * prompts under "privacy.prompt" and opened URLs under "workspace.open".
 */
#include "KorvaneAudioKit/Permissions/SystemPermissions.hpp"

#include "Platform/Dispatch/MainLoop.hpp"
#include "Tests/Support/HAL/SimulatedWorld.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

namespace {

using namespace korvane;
using testsupport::traceOf;

class SystemPermissionsTest : public testsupport::SimulatedWorldTest {
protected:
    // Wraps the object under a "permissions" key and loads it as a fresh world, so each case sees
    // only its own settings.
    void permissionsWorld(const std::string& permissions) { loadJson(R"({"permissions": )" + permissions + "}"); }

    // Returns the detail of each workspace.open trace entry, in order.
    std::vector<std::string> opened() {
        std::vector<std::string> urls;
        for (const auto& entry : traceOf("workspace.open")) {
            urls.push_back(entry.detail);
        }
        return urls;
    }

    // Waits for the platform's answer, which comes on a thread of its own.
    bool waitForChanges(const std::atomic<int>& changes, int count) {
        // Returns false if runMainUntil gives up before enough callbacks arrive; callers assert on
        // it.
        return testsupport::runMainUntil([&] { return changes.load() >= count; });
    }

    // One instance serves every case in a test, each against the newly loaded world.
    SystemPermissions permissions;
};

TEST_F(SystemPermissionsTest, ReportsWhatThePlatformSays) {
    struct Case {
        std::string world;
        Permissions expected;
    };
    // Fields are microphone, system audio and accessibility. System audio stays unknown.
    // Accessibility false gives notDetermined, while true or absent gives granted.
    const std::vector<Case> cases = {
        {R"({"microphone": "authorized", "accessibility": false})",
         {PermissionStatus::granted, PermissionStatus::unknown, PermissionStatus::notDetermined}},
        {R"({"microphone": "denied", "accessibility": true})",
         {PermissionStatus::denied, PermissionStatus::unknown, PermissionStatus::granted}},
        {R"({"microphone": "restricted"})",
         {PermissionStatus::restricted, PermissionStatus::unknown, PermissionStatus::granted}},
        {R"({"microphone": "notDetermined", "accessibility": false})",
         {PermissionStatus::notDetermined, PermissionStatus::unknown, PermissionStatus::notDetermined}},
    };
    for (const auto& c : cases) {
        permissionsWorld(c.world);
        EXPECT_EQ(permissions.current(), c.expected) << c.world;
    }
}

TEST_F(SystemPermissionsTest, AMicrophoneNeverAskedForShowsThePromptAndCallsBackOnceAnswered) {
    // The answer comes after 0.05 s, so current() still reports notDetermined right after request.
    for (const std::string answer : {"authorized", "denied"}) {
        permissionsWorld(R"({"microphone": "notDetermined", "microphoneAnswer": ")" + answer +
                         R"(", "microphoneAnswerAfter": 0.05})");
        std::atomic<int> changes{0};
        permissions.request(PermissionKind::microphone, [&] { ++changes; });
        EXPECT_EQ(permissions.current().microphone, PermissionStatus::notDetermined);
        ASSERT_TRUE(waitForChanges(changes, 1)) << answer;
        EXPECT_EQ(permissions.current().microphone,
                  answer == "authorized" ? PermissionStatus::granted : PermissionStatus::denied);
        ASSERT_EQ(traceOf("privacy.prompt").size(), 1u);
        EXPECT_EQ(traceOf("privacy.prompt")[0].detail, "microphone");
        EXPECT_TRUE(opened().empty());
        // Exactly once.
        platform::MainLoop::runFor(std::chrono::milliseconds(60));
        EXPECT_EQ(changes.load(), 1);
    }
}

TEST_F(SystemPermissionsTest, RequestsThatOnlyOpenSettingsOrDoNothingNeverCallBack) {
    const std::string prefix = "x-apple.systempreferences:com.apple.preference.security?";
    struct Case {
        std::string world;
        PermissionKind kind;
        std::vector<std::string> opened;
        std::size_t prompts;
    };
    // A denied microphone opens its settings pane. An authorized or restricted one does nothing.
    // System audio opens the screen-capture pane. Accessibility that is not granted prompts once.
    // No case calls back or changes current().
    const std::vector<Case> cases = {
        {R"({"microphone": "denied"})", PermissionKind::microphone, {prefix + "Privacy_Microphone"}, 0},
        {R"({"microphone": "authorized"})", PermissionKind::microphone, {}, 0},
        {R"({"microphone": "restricted"})", PermissionKind::microphone, {}, 0},
        {R"({"microphone": "authorized"})", PermissionKind::systemAudio, {prefix + "Privacy_ScreenCapture"}, 0},
        {R"({"accessibility": true})", PermissionKind::accessibility, {}, 0},
        {R"({"accessibility": false})", PermissionKind::accessibility, {}, 1},
    };
    for (const auto& c : cases) {
        permissionsWorld(c.world);
        auto before = permissions.current();
        std::atomic<int> changes{0};
        permissions.request(c.kind, [&] { ++changes; });
        EXPECT_EQ(opened(), c.opened) << c.world << " " << toString(c.kind);
        EXPECT_EQ(traceOf("privacy.prompt").size(), c.prompts) << c.world << " " << toString(c.kind);
        EXPECT_EQ(permissions.current(), before);
        // 30 ms of main loop gives a stray callback time to arrive.
        platform::MainLoop::runFor(std::chrono::milliseconds(30));
        EXPECT_EQ(changes.load(), 0) << c.world << " " << toString(c.kind);
    }
}

TEST_F(SystemPermissionsTest, APromptNobodyAnswersNeverCallsBack) {
    // A null answer leaves the prompt unanswered: after 250 ms the status is unchanged, one prompt
    // was shown and no callback ran.
    permissionsWorld(R"({"microphone": "notDetermined", "microphoneAnswer": null})");
    std::atomic<int> changes{0};
    permissions.request(PermissionKind::microphone, [&] { ++changes; });
    platform::MainLoop::runFor(std::chrono::milliseconds(250));
    EXPECT_EQ(changes.load(), 0);
    EXPECT_EQ(permissions.current().microphone, PermissionStatus::notDetermined);
    EXPECT_EQ(traceOf("privacy.prompt").size(), 1u);
}

}  // namespace
