/*
 * Runs the built audio program end to end against a simulated machine. The machine is described in
 * a JSON world file whose path reaches the child through an environment variable, and changes to
 * it are sent as JSON lines on the control pipe the world names. The test talks to the child
 * through its input and output lines: it starts detection, switches the browser helper between
 * idle and recording, and then checks the tagged events the child printed. It runs twice, with the
 * accessibility permission granted and denied, because only a trusted run may read the window's
 * page address and report a meeting.
 */
#include "Tests/Support/Media/MediaFixtures.hpp"
#include "Tests/Support/Process/ChildProcess.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace {

using namespace std::chrono_literals;
using testsupport::ChildOptions;
using testsupport::ChildProcess;

// Describes the browser's helper process. Its responsiblePid points at the application entry with
// pid 500, which is how the expected report later names the browser's bundle id as its app. The
// flag sets whether the helper is taking input.
nlohmann::json helper(bool recording) {
    return {{"pid", 501},
            {"bundleId", "com.google.Chrome.helper"},
            {"executable", "Google Chrome Helper"},
            {"responsiblePid", 500},
            {"runningInput", recording}};
}

// A machine with one microphone, a browser whose helper process is idle, and
// the browser's window showing a meeting. Events come through a control pipe.
nlohmann::json meetingWorld(const std::filesystem::path& pipe, bool trusted) {
    // The web area with the url sits two levels under the focused window in the accessibility
    // tree; a trusted run is expected to report exactly that url and that application's bundle id.
    return {
        {"devices",
         {{{"uid", "mic"}, {"name", "Microphone"}, {"input", {{{"channels", 1}}}}},
          {{"uid", "speaker"}, {"name", "Speakers"}, {"output", {{{"channels", 2}}}}}}},
        {"defaultInput", "mic"},
        {"defaultOutput", "speaker"},
        {"processes", {helper(false)}},
        {"applications",
         {{{"pid", 500},
           {"bundleId", "com.google.Chrome"},
           {"name", "Google Chrome"},
           {"accessibility",
            {{"focusedWindow",
              {{"role", "AXWindow"},
               {"children",
                {{{"role", "AXGroup"},
                  {"children", {{{"role", "AXWebArea"}, {"url", "https://meet.example/abc-defg-hij"}}}}}}}}}}}}}},
        {"permissions", {{"accessibility", trusted}}},
        {"controlPipe", pipe.string()},
    };
}

// Sends one event as a single newline-terminated JSON line, opening and closing the pipe for each
// event. A failed ASSERT_GE only returns from this helper, so the calling test keeps running after
// a failed open.
void control(const std::filesystem::path& pipe, const nlohmann::json& event) {
    int fd = ::open(pipe.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    auto line = event.dump() + "\n";
    EXPECT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    ::close(fd);
}

// Detection events among the output lines, parsed, with the given tag.
std::vector<nlohmann::json> eventsTagged(const ChildProcess& child, const std::string& tag) {
    std::vector<nlohmann::json> found;
    for (const auto& line : child.outputLines()) {
        // Parsing without exceptions turns non-JSON output into a discarded value, which fails
        // is_object and is skipped.
        auto parsed = nlohmann::json::parse(line, nullptr, false);
        if (parsed.is_object() && parsed.value("_tag", "") == tag) {
            found.push_back(parsed);
        }
    }
    return found;
}

bool isMicActive(const std::string& line, bool active) {
    auto parsed = nlohmann::json::parse(line, nullptr, false);
    // The default of !active means a MicActive line with no active member never matches either
    // state.
    return parsed.is_object() && parsed.value("_tag", "") == "MicActive" && parsed.value("active", !active) == active;
}

class DetectionProgram : public ::testing::TestWithParam<bool> {};

TEST_P(DetectionProgram, ReportsABrowserMeetingFromStartToEnd) {
    bool trusted = GetParam();
    korvane::test::TemporaryDirectory temporary;
    auto pipe = temporary / "control";
    auto worldFile = temporary / "world.json";
    std::ofstream(worldFile) << meetingWorld(pipe, trusted).dump();

    ChildOptions options;
    options.environment["KORVANE_SIM_WORLD"] = worldFile.string();
    ChildProcess child(testsupport::builtProgram("KorvaneAudio/KorvaneAudio"), options);

    ASSERT_TRUE(child.writeLine(R"({"_tag":"StartDetection","id":1})"));
    auto reply = child.waitForLine([](const std::string& line) { return line.find("\"Reply\"") != std::string::npos; });
    ASSERT_TRUE(reply) << child.errorText();
    EXPECT_NE(reply->find("Detecting"), std::string::npos) << *reply;
    // Before any process records, the child is expected to report the microphone as inactive.
    ASSERT_TRUE(child.waitForLine([](const std::string& line) { return isMicActive(line, false); }));

    control(pipe, {{"type", "updateProcess"}, {"process", helper(true)}});
    ASSERT_TRUE(child.waitForLine([](const std::string& line) { return isMicActive(line, true); }))
        << child.errorText();
    // Only a trusted run can read the url from the accessibility tree, so only then is a meeting
    // line awaited.
    if (trusted) {
        ASSERT_TRUE(child.waitForLine(
            [](const std::string& line) { return line.find("\"BrowserMeeting\"") != std::string::npos; }));
    }
    // Several poll ticks pass; the page is not announced again.
    std::this_thread::sleep_for(1500ms);

    control(pipe, {{"type", "updateProcess"}, {"process", helper(false)}});
    ASSERT_TRUE(child.waitForLine([](const std::string& line) { return isMicActive(line, false); }))
        << child.errorText();
    // The empty list comes with the transition: after it, or just before it
    // when a poll tick reads the idle helper before the monitor calls back.
    auto deadline = std::chrono::steady_clock::now() + ChildProcess::defaultTimeout;
    // Polls the collected output every 20 ms until the third list shows up or the default timeout
    // passes. On a timeout the size check below fails instead of the test hanging.
    while (eventsTagged(child, "AudioProcesses").size() < 3 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }

    auto lists = eventsTagged(child, "AudioProcesses");
    ASSERT_EQ(lists.size(), 3u);  // the first report, the recording browser, the empty list
    EXPECT_EQ(lists[0]["processes"], nlohmann::json::array());
    // The recording helper is reported under the application's bundle id as app, with the default
    // input uid as its one input and no output.
    nlohmann::json expected = {{"app", "com.google.Chrome"},
                               {"bundleId", "com.google.Chrome.helper"},
                               {"input", true},
                               {"inputs", {"mic"}},
                               {"output", false},
                               {"pid", 501}};
    EXPECT_EQ(lists[1]["processes"], nlohmann::json::array({expected}));
    EXPECT_EQ(lists[2]["processes"], nlohmann::json::array());

    auto meetings = eventsTagged(child, "BrowserMeeting");
    if (trusted) {
        // Exactly one announcement is expected, despite the 1500 ms of poll ticks while the helper
        // was recording.
        ASSERT_EQ(meetings.size(), 1u);
        EXPECT_EQ(meetings[0], (nlohmann::json{{"_tag", "BrowserMeeting"},
                                               {"app", "com.google.Chrome"},
                                               {"url", "https://meet.example/abc-defg-hij"}}));
    } else {
        EXPECT_TRUE(meetings.empty());
    }

    // Closing the child's input is what ends it, and a clean exit code of 0 is expected.
    child.closeInput();
    EXPECT_EQ(child.waitForExit(), 0);
}

// Names the two instances Trusted and Untrusted after the permission flag.
INSTANTIATE_TEST_SUITE_P(Trust, DetectionProgram, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Trusted" : "Untrusted"; });

}  // namespace
