/*
 * Tests Server, which decodes one JSON command per line and answers each command with exactly one
 * encoded Reply line carrying its id. Capture commands go to a CaptureHandling, permission queries
 * and requests to a PermissionSource, and detection starts to a DetectionControl. Replies from
 * capture and permission changes may arrive later, and a change becomes a PermissionsChanged event
 * only once the main loop runs. The fakes record what the server asks of them, and the fixture
 * collects every encoded line and log line. Golden rows pin the exact bytes of each reply; the
 * other tests cover undecodable input, out-of-order replies and callbacks that fire after the
 * server is gone.
 */
#include "KorvaneAudioKit/Protocol/LineCodec.hpp"
#include "KorvaneAudioKit/Server/Server.hpp"
#include "Platform/Dispatch/MainLoop.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace korvane;

// The state sits behind shared_ptrs because current and request are const overrides. Writing
// through the pointers lets them record calls, and the test can still change statuses after the
// server holds the source.
class FakePermissions final : public PermissionSource {
public:
    Permissions current() const override { return *statuses; }
    // Only the latest change callback is kept; a second request overwrites the first. The tests
    // call it themselves to play the platform's answer.
    void request(PermissionKind kind, std::function<void()> changed) const override {
        requests->push_back(kind);
        *pendingChange = std::move(changed);
    }

    // Positional as microphone, system audio, accessibility: microphone "not-determined",
    // system-audio "unknown", accessibility "granted", as the Permissions golden row shows.
    std::shared_ptr<Permissions> statuses = std::make_shared<Permissions>(
        Permissions{PermissionStatus::notDetermined, PermissionStatus::unknown, PermissionStatus::granted});
    std::shared_ptr<std::vector<PermissionKind>> requests = std::make_shared<std::vector<PermissionKind>>();
    std::shared_ptr<std::function<void()>> pendingChange = std::make_shared<std::function<void()>>();
};

class FakeDetection final : public DetectionControl {
public:
    // Counts calls so a test can see that each StartDetection reaches detection, with no merging
    // of repeats.
    void start() override { ++starts; }
    int starts = 0;
};

// Answers each command with the next scripted result at once, or keeps the
// reply callback for later when the script says nothing.
class FakeCapture final : public CaptureHandling {
public:
    // The command is recorded before any answer is sent. The script is consumed from its front,
    // and both an empty script and a nullopt entry leave the reply in later. For example, script
    // {nullopt} defers the first command and answers nothing.
    void handle(const CaptureCommand& command, Reply reply) override {
        commands.push_back(command);
        std::optional<CaptureResult> answer;
        if (!script.empty()) {
            answer = std::move(script.front());
            script.erase(script.begin());
        }
        if (answer) {
            reply(std::move(*answer));
        } else {
            later.push_back(std::move(reply));
        }
    }

    // One entry per expected command, in order; nullopt means answer later.
    std::vector<std::optional<CaptureResult>> script;
    std::vector<CaptureCommand> commands;
    // Reply callbacks the server handed over and that no one has called yet. Tests call them to
    // deliver a late answer.
    std::vector<Reply> later;
};

class ServerTest : public ::testing::Test {
protected:
    // The "1.4.0" given here is the version the Hello reply reports. The event sink encodes each
    // Event with LineCodec into lines, and the log sink collects diagnostics into logs.
    ServerTest() {
        server = std::make_unique<Server>(
            permissions, detection, capture, "1.4.0",
            [this](const Event& event) { lines.push_back(LineCodec::encode(event)); },
            [this](const std::string& line) { logs.push_back(line); });
    }
    // A kept change callback holds the permission source that keeps it.
    ~ServerTest() override { *permissions->pendingChange = nullptr; }

    std::shared_ptr<FakePermissions> permissions = std::make_shared<FakePermissions>();
    std::shared_ptr<FakeDetection> detection = std::make_shared<FakeDetection>();
    std::shared_ptr<FakeCapture> capture = std::make_shared<FakeCapture>();
    std::unique_ptr<Server> server;
    std::vector<std::string> lines;
    std::vector<std::string> logs;
};

// Wraps a success value as a CaptureResult. Golden rows can then hold either a success or a
// CaptureFailure, which converts on its own, in one optional field.
CaptureResult reply(CaptureReply::Value value) { return CaptureReply{std::move(value)}; }

// One golden row: the test-name suffix, the input line, the scripted capture answer and the exact
// output line.
struct Golden {
    const char* name;
    std::string line;
    std::optional<CaptureResult> answer;  // for capture commands
    std::string output;
};

// gtest prints a parameter through this, so a failing row shows its input line.
void PrintTo(const Golden& golden, std::ostream* out) { *out << golden.line; }

class ServerGolden : public ServerTest, public ::testing::WithParamInterface<Golden> {};

// Each row pushes its answer even when it is nullopt. A non-capture command never reaches capture,
// so that entry simply stays unused.
TEST_P(ServerGolden, AnswersWithTheExactLine) {
    const auto& c = GetParam();
    capture->script.push_back(c.answer);
    server->handle(c.line);
    // Exactly one line: the reply, with no event beside it.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], c.output);
    // The streamed message is only evaluated when the check fails, so front is read only when logs
    // is not empty.
    EXPECT_TRUE(logs.empty()) << logs.front();
}

// One device that is also the system default, with nothing in use; the nullopt is written as
// "inUse":null.
const InputsReport someInputs{
    {InputDevice{"BuiltInMicrophoneDevice", "Built-in Microphone"}}, "BuiltInMicrophoneDevice", std::nullopt};

// Each row runs in a fresh fixture, which is why rows may repeat ids. Bodies come out with their
// keys in alphabetical order, for example "lanes" before "sampleRate". The Stopped row uses the
// largest 64-bit unsigned value to show sample counts are written without loss, and the last
// argument names each test after its row.
INSTANTIATE_TEST_SUITE_P(
    Server, ServerGolden,
    ::testing::Values(
        Golden{
            "Hello", R"({"_tag":"Hello","id":1,"protocol":5})", std::nullopt,
            R"({"_tag":"Reply","id":1,"result":{"_tag":"Ok","body":{"_tag":"Hello","protocol":5,"version":"1.4.0"}}})"},
        Golden{
            "Permissions", R"({"_tag":"Permissions","id":2})", std::nullopt,
            R"({"_tag":"Reply","id":2,"result":{"_tag":"Ok","body":{"_tag":"Permissions","permissions":{"accessibility":"granted","microphone":"not-determined","system-audio":"unknown"}}}})"},
        Golden{"StartDetection", R"({"_tag":"StartDetection","id":3})", std::nullopt,
               R"({"_tag":"Reply","id":3,"result":{"_tag":"Ok","body":{"_tag":"Detecting"}}})"},
        Golden{
            "Started",
            R"({"_tag":"StartCapture","id":4,"sessionId":"s1","directory":"/tmp/s1","input":null,"systemAudio":true})",
            reply(CaptureReply::Started{
                16000, {LaneReport{Lane::mic, LaneHealth::failed}, LaneReport{Lane::system, LaneHealth::ok}}}),
            R"({"_tag":"Reply","id":4,"result":{"_tag":"Ok","body":{"_tag":"Started","lanes":[{"lane":"mic","status":"failed"},{"lane":"system","status":"ok"}],"sampleRate":16000}}})"},
        Golden{
            "StartCaptureFailed",
            R"({"_tag":"StartCapture","id":4,"sessionId":"s1","directory":"/tmp/s1","input":"usb","systemAudio":false})",
            CaptureFailure::captureFailed("creating the aggregate device failed with -50"),
            R"({"_tag":"Reply","id":4,"result":{"_tag":"Failed","reason":{"_tag":"CaptureFailed","detail":"creating the aggregate device failed with -50"}}})"},
        Golden{
            "StartCaptureBusy",
            R"({"_tag":"StartCapture","id":4,"sessionId":"s2","directory":"/tmp/s2","input":null,"systemAudio":true})",
            CaptureFailure::busy(SessionID("s1")),
            R"({"_tag":"Reply","id":4,"result":{"_tag":"Failed","reason":{"_tag":"Busy","sessionId":"s1"}}})"},
        Golden{
            "Inputs", R"({"_tag":"SelectInput","id":5,"input":null})", reply(CaptureReply::Inputs{someInputs}),
            R"({"_tag":"Reply","id":5,"result":{"_tag":"Ok","body":{"_tag":"Inputs","inputs":{"devices":[{"name":"Built-in Microphone","uid":"BuiltInMicrophoneDevice"}],"inUse":null,"systemDefault":"BuiltInMicrophoneDevice"}}}})"},
        Golden{
            "SelectInputFailed", R"({"_tag":"SelectInput","id":5,"input":"usb"})",
            CaptureFailure::captureFailed("could not rebuild"),
            R"({"_tag":"Reply","id":5,"result":{"_tag":"Failed","reason":{"_tag":"CaptureFailed","detail":"could not rebuild"}}})"},
        Golden{"Paused", R"({"_tag":"Pause","id":6,"sessionId":"s1"})", reply(CaptureReply::Paused{16000}),
               R"({"_tag":"Reply","id":6,"result":{"_tag":"Ok","body":{"_tag":"Paused","samples":16000}}})"},
        Golden{
            "PauseNotCapturing", R"({"_tag":"Pause","id":6,"sessionId":"x"})",
            CaptureFailure::notCapturing(SessionID("x")),
            R"({"_tag":"Reply","id":6,"result":{"_tag":"Failed","reason":{"_tag":"NotCapturing","sessionId":"x"}}})"},
        Golden{"Resumed", R"({"_tag":"Resume","id":7,"sessionId":"s1"})", reply(CaptureReply::Resumed{16000}),
               R"({"_tag":"Reply","id":7,"result":{"_tag":"Ok","body":{"_tag":"Resumed","samples":16000}}})"},
        Golden{
            "ResumeNotCapturing", R"({"_tag":"Resume","id":7,"sessionId":"x"})",
            CaptureFailure::notCapturing(SessionID("x")),
            R"({"_tag":"Reply","id":7,"result":{"_tag":"Failed","reason":{"_tag":"NotCapturing","sessionId":"x"}}})"},
        Golden{
            "Stopped", R"({"_tag":"StopCapture","id":8,"sessionId":"s1"})",
            reply(CaptureReply::Stopped{18446744073709551615ull}),
            R"({"_tag":"Reply","id":8,"result":{"_tag":"Ok","body":{"_tag":"Stopped","samples":18446744073709551615}}})"},
        Golden{
            "StopNotCapturing", R"({"_tag":"StopCapture","id":8,"sessionId":"x"})",
            CaptureFailure::notCapturing(SessionID("x")),
            R"({"_tag":"Reply","id":8,"result":{"_tag":"Failed","reason":{"_tag":"NotCapturing","sessionId":"x"}}})"},
        Golden{
            "Finalized", R"({"_tag":"Finalize","id":9,"sessionId":"s1","directory":"/tmp/s1"})",
            reply(CaptureReply::Finalized{32000, "recording.m4a"}),
            R"({"_tag":"Reply","id":9,"result":{"_tag":"Ok","body":{"_tag":"Finalized","file":"recording.m4a","samples":32000}}})"},
        Golden{"FinalizedNothingRecorded", R"({"_tag":"Finalize","id":9,"sessionId":"s1","directory":"/tmp/s1"})",
               reply(CaptureReply::Finalized{0, std::nullopt}),
               R"({"_tag":"Reply","id":9,"result":{"_tag":"Ok","body":{"_tag":"Finalized","file":null,"samples":0}}})"},
        Golden{
            "FinalizeStillCapturing", R"({"_tag":"Finalize","id":9,"sessionId":"s1","directory":"/tmp/s1"})",
            CaptureFailure::captureFailed("session s1 is still capturing"),
            R"({"_tag":"Reply","id":9,"result":{"_tag":"Failed","reason":{"_tag":"CaptureFailed","detail":"session s1 is still capturing"}}})"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServerTest, HandsTheDecodedCaptureCommandOver) {
    // Any scripted answer will do here: the test only looks at what the command decoded to.
    capture->script.push_back(reply(CaptureReply::Stopped{0}));
    // The space in the directory survives decoding, "input":"usb" becomes an engaged string, and
    // "systemAudio":true is kept as true.
    server->handle(
        R"({"_tag":"StartCapture","id":4,"sessionId":"s1","directory":"/tmp/s 1","input":"usb","systemAudio":true})");
    ASSERT_EQ(capture->commands.size(), 1u);
    EXPECT_EQ(capture->commands[0],
              (CaptureCommand{CaptureCommand::Start{SessionID("s1"), "/tmp/s 1", std::string("usb"), true}}));
}

// A protocol mismatch does not stop the reply, which still states this helper's protocol 5. The
// log line names both protocols.
TEST_F(ServerTest, HelloWithAnotherProtocolIsLoggedAndStillAnswered) {
    server->handle(R"({"_tag":"Hello","id":1,"protocol":4})");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(
        lines[0],
        R"({"_tag":"Reply","id":1,"result":{"_tag":"Ok","body":{"_tag":"Hello","protocol":5,"version":"1.4.0"}}})");
    EXPECT_EQ(logs, std::vector<std::string>{"main speaks protocol 4, this helper speaks 5"});
}

// A reply needs an id. When the id is missing or unreadable the server can only log, and when an
// id decodes the failure is answered as InvalidCommand. The id 9223372036854775808 is one past the
// largest signed 64-bit value, so it reads as a bad id. The top-level array gives "bad " with
// nothing after it.
TEST_F(ServerTest, UnreadableLinesAreLoggedAndAnsweredOnlyWithAnId) {
    struct Case {
        std::string line;
        std::string log;
        std::optional<std::string> output;
    };
    const std::vector<Case> cases = {
        {R"({"_tag":"Shutdown","id":9})", "dropped a command that does not decode: unknown command Shutdown",
         R"({"_tag":"Reply","id":9,"result":{"_tag":"Failed","reason":{"_tag":"InvalidCommand","detail":"unknown command Shutdown"}}})"},
        {R"({"_tag":"Shutdown"})", "dropped a command that does not decode: missing id", std::nullopt},
        {R"({"_tag":"Pause","id":3})", "dropped a command that does not decode: missing sessionId",
         R"({"_tag":"Reply","id":3,"result":{"_tag":"Failed","reason":{"_tag":"InvalidCommand","detail":"missing sessionId"}}})"},
        {R"({"_tag":"Hello","id":9223372036854775808,"protocol":5})", "dropped a command that does not decode: bad id",
         std::nullopt},
        {"[]", "dropped a command that does not decode: bad ", std::nullopt},
    };
    // Clearing before each case checks every case on its own output.
    for (const auto& c : cases) {
        lines.clear();
        logs.clear();
        server->handle(c.line);
        EXPECT_EQ(logs, std::vector<std::string>{c.log}) << c.line;
        EXPECT_EQ(lines, c.output ? std::vector<std::string>{*c.output} : std::vector<std::string>{}) << c.line;
    }

    lines.clear();
    logs.clear();
    server->handle("not json");
    EXPECT_TRUE(lines.empty());
    ASSERT_EQ(logs.size(), 1u);
    // Only the prefix is checked; the rest of the message comes from the JSON parser.
    EXPECT_TRUE(logs[0].starts_with("dropped a command that does not decode: The given data was not valid JSON"));
    // Nothing that fails to decode reaches capture.
    EXPECT_TRUE(capture->commands.empty());
}

TEST_F(ServerTest, PermissionRequestRepliesAtOnceAndTheChangeFollowsOnTheMainQueue) {
    // The request is passed on, and the reply comes at once with the statuses as they are now.
    server->handle(R"({"_tag":"RequestPermission","id":2,"kind":"microphone"})");
    EXPECT_EQ(*permissions->requests, std::vector<PermissionKind>{PermissionKind::microphone});
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(R"("microphone":"not-determined")"), std::string::npos) << lines[0];

    // The platform answers on a thread of its own; the event carries the
    // statuses as they are when it is made, not when the answer came.
    std::thread platformThread(*permissions->pendingChange);
    // Joining ensures the callback has run before the checks. It only queued work, so no event
    // line appears yet.
    platformThread.join();
    EXPECT_EQ(lines.size(), 1u);
    // This change is made after the callback ran but before the main loop runs, and the event must
    // carry it.
    permissions->statuses->microphone = PermissionStatus::denied;
    // Draining runs the queued work, which reads current() and writes the PermissionsChanged
    // event.
    platform::MainLoop::drain();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(
        lines[1],
        R"({"_tag":"PermissionsChanged","permissions":{"accessibility":"granted","microphone":"denied","system-audio":"unknown"}})");
}

TEST_F(ServerTest, LateAnswersAfterTheServerIsGoneAreDropped) {
    // The permission request leaves its change callback with the fake, and the Finalize, with an
    // empty script, leaves its reply in later.
    server->handle(R"({"_tag":"RequestPermission","id":2,"kind":"microphone"})");
    server->handle(R"({"_tag":"Finalize","id":3,"sessionId":"s","directory":"/d"})");
    ASSERT_EQ(capture->later.size(), 1u);
    lines.clear();
    // From here both late paths, the change callback through the main loop and the capture reply,
    // must write nothing.
    server.reset();
    (*permissions->pendingChange)();
    platform::MainLoop::drain();
    capture->later[0](reply(CaptureReply::Finalized{1, "recording.m4a"}));
    EXPECT_TRUE(lines.empty());
}

TEST_F(ServerTest, AFinalizeAnsweredLaterDoesNotHoldUpLaterCommands) {
    // Finalize is answered later while Permissions is answered at once, so reply id 2 comes out
    // before reply id 1.
    capture->script = {std::nullopt};
    server->handle(R"({"_tag":"Finalize","id":1,"sessionId":"old","directory":"/d"})");
    server->handle(R"({"_tag":"Permissions","id":2})");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with(R"({"_tag":"Reply","id":2,)"));
    ASSERT_EQ(capture->later.size(), 1u);
    // The late answer still goes out under its own id 1.
    capture->later[0](reply(CaptureReply::Finalized{48000, "recording.m4a"}));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(
        lines[1],
        R"({"_tag":"Reply","id":1,"result":{"_tag":"Ok","body":{"_tag":"Finalized","file":"recording.m4a","samples":48000}}})");
}

// Each StartDetection starts detection and gets its own reply; repeats are not merged.
TEST_F(ServerTest, EveryStartDetectionIsAnsweredAndPassedOn) {
    server->handle(R"({"_tag":"StartDetection","id":1})");
    server->handle(R"({"_tag":"StartDetection","id":2})");
    EXPECT_EQ(detection->starts, 2);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], R"({"_tag":"Reply","id":2,"result":{"_tag":"Ok","body":{"_tag":"Detecting"}}})");
}

}  // namespace
