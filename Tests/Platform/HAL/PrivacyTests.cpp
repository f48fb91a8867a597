/*
 * Checks the simulated permission layer. parseWorld reads the user's answer to the microphone
 * prompt and how long that answer takes, while requests for microphone access, opened addresses
 * and accessibility prompts are checked through the trace the simulation records. A request whose
 * status is already decided answers without a prompt, a prompt still pending when the world is
 * reloaded never answers, and the accessibility prompt is traced only when asked for while the
 * program is not trusted.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <optional>

#include "Platform/Dispatch/MainLoop.hpp"
#include "Platform/HAL/Privacy.hpp"
#include "Platform/HAL/Workspace.hpp"
#include "Platform/HAL/World.hpp"
#include "Tests/Support/HAL/SimulatedWorld.hpp"

namespace {

using namespace platform::hal;

TEST(PrivacyWorld, ReadsTheUsersAnswerToTheMicrophonePrompt) {
    auto defaults = parseWorld("{}");
    // With no permissions given, the answer defaults to authorized after 0.2 s.
    EXPECT_EQ(defaults.permissions.microphoneAnswer, AuthorizationStatus::authorized);
    EXPECT_DOUBLE_EQ(defaults.permissions.microphoneAnswerAfter, 0.2);

    auto denied = parseWorld(R"({"permissions": {"microphoneAnswer": "denied", "microphoneAnswerAfter": 1.5}})");
    EXPECT_EQ(denied.permissions.microphoneAnswer, AuthorizationStatus::denied);
    EXPECT_DOUBLE_EQ(denied.permissions.microphoneAnswerAfter, 1.5);

    // A null answer leaves the answer empty instead of giving a status.
    EXPECT_FALSE(parseWorld(R"({"permissions": {"microphoneAnswer": null}})").permissions.microphoneAnswer);

    // An unknown status, a negative delay and a delay that is not a number each throw WorldError.
    for (const char* bad :
         {R"({"permissions": {"microphoneAnswer": "restricted"}})", R"({"permissions": {"microphoneAnswerAfter": -1}})",
          R"({"permissions": {"microphoneAnswerAfter": "soon"}})"}) {
        EXPECT_THROW(parseWorld(bad), WorldError) << bad;
    }
}

class PrivacyTest : public testsupport::SimulatedWorldTest {};

TEST_F(PrivacyTest, ARequestWithTheStatusDeterminedAnswersAtOnceWithoutAPrompt) {
    for (auto [world, expected] : {std::pair{R"({"permissions": {"microphone": "authorized"}})", true},
                                   std::pair{R"({"permissions": {"microphone": "restricted"}})", false}}) {
        loadJson(world);
        std::atomic<int> answers{0};
        // granted starts opposite to the expected value, so the check fails if the callback never
        // sets it.
        std::atomic<bool> granted{!expected};
        requestMicrophoneAccess([&](bool value) {
            granted = value;
            ++answers;
        });
        // The answer comes through the main loop, which runs until one callback has arrived;
        // restricted gives false, and no prompt is traced in either case.
        ASSERT_TRUE(testsupport::runMainUntil([&] { return answers.load() == 1; }));
        EXPECT_EQ(granted.load(), expected);
        EXPECT_TRUE(testsupport::traceOf("privacy.prompt").empty());
    }
}

TEST_F(PrivacyTest, APromptOfAReplacedWorldGoesUnanswered) {
    loadJson(R"({"permissions": {"microphone": "notDetermined", "microphoneAnswerAfter": 0.05}})");
    std::atomic<int> answers{0};
    requestMicrophoneAccess([&](bool) { ++answers; });
    // Reloading the world before the 0.05 s answer time drops the pending prompt: 150 ms of main
    // loop, three times that delay, brings no answer, and the new world's status stays
    // notDetermined.
    loadJson(R"({"permissions": {"microphone": "notDetermined"}})");
    platform::MainLoop::runFor(std::chrono::milliseconds(150));
    EXPECT_EQ(answers.load(), 0);
    EXPECT_EQ(microphoneAuthorizationStatus(), AuthorizationStatus::notDetermined);
}

TEST_F(PrivacyTest, OpeningAnAddressIsRecordedAndTheAccessibilityPromptOnlyWhenUntrusted) {
    loadJson(R"({"permissions": {"accessibility": false}})");
    EXPECT_TRUE(openURL("x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone"));
    // An empty address is refused and not traced, so only one open is recorded.
    EXPECT_FALSE(openURL(""));
    auto opened = testsupport::traceOf("workspace.open");
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].detail, "x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone");

    // Without asking for a prompt nothing is traced; asking while untrusted traces one, and once
    // trust is set the call returns true and traces no more.
    EXPECT_FALSE(accessibilityTrustedWithPrompt(false));
    EXPECT_TRUE(testsupport::traceOf("privacy.prompt").empty());
    EXPECT_FALSE(accessibilityTrustedWithPrompt(true));
    EXPECT_EQ(testsupport::traceOf("privacy.prompt").size(), 1u);

    sim().apply(event::SetAccessibility{true});
    EXPECT_TRUE(accessibilityTrustedWithPrompt(true));
    EXPECT_EQ(testsupport::traceOf("privacy.prompt").size(), 1u);
}

}  // namespace
