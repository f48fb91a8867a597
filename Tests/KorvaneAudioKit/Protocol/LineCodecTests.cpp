/*
 * Tests LineCodec, which reads commands and writes events as one JSON object per line.
 * decodeCommand returns either a Command or a LineError. A LineError names the first problem found
 * and carries the id whenever the id read as an integer. The unreadable-line table pins the order
 * of checks: a missing _tag, then the id, then the tag's value, then the members that tag needs in
 * its table order. encode writes each Event on one line with keys sorted.
 */
#include "KorvaneAudioKit/Protocol/LineCodec.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

namespace {

using namespace korvane;

struct Unreadable {
    const char* name;
    std::string line;
    std::string detail;
    std::optional<std::int64_t> id;
};

// gtest finds this overload by argument-dependent lookup and prints just the line when a parameter
// appears in failure output.
void PrintTo(const Unreadable& unreadable, std::ostream* out) { *out << unreadable.line; }

class UnreadableLine : public ::testing::TestWithParam<Unreadable> {};

TEST_P(UnreadableLine, GivesTheFirstFailureAndTheIdWhenItCanBeRead) {
    const auto& c = GetParam();
    auto result = LineCodec::decodeCommand(c.line);
    ASSERT_TRUE(std::holds_alternative<LineError>(result)) << c.line;
    const auto& error = std::get<LineError>(result);
    EXPECT_EQ(error.detail, c.detail);
    // An id is expected only when the case gives one.
    EXPECT_EQ(error.id, c.id ? std::optional<CommandID>(CommandID(*c.id)) : std::nullopt);
}

const std::string fullStart = R"("sessionId":"s","directory":"/d","input":null,"systemAudio":true)";

// The id must be an integer inside int64: a string, null, a fraction or 9223372036854775808 (one
// past the int64 maximum) is "bad id". Member types are strict: systemAudio must be a boolean,
// protocol a number, and input a string or null, though it must be present. When sessionId and
// directory are both missing, only sessionId is reported. A top level that is not an object gives
// "bad " with no id. A kind spelled "systemAudio" fails, because only the hyphenated spelling
// decodes.
INSTANTIATE_TEST_SUITE_P(
    LineCodec, UnreadableLine,
    ::testing::Values(
        Unreadable{"MissingMember", R"({"_tag":"Pause","id":3})", "missing sessionId", 3},
        Unreadable{"MissingTag", R"({"id":3})", "missing _tag", 3},
        Unreadable{"TagBeforeId", R"({"sessionId":"s"})", "missing _tag", std::nullopt},
        Unreadable{"IdBeforeMembers", R"({"_tag":"Pause"})", "missing id", std::nullopt},
        Unreadable{"IdAsString", R"({"_tag":"Pause","id":"3","sessionId":"s"})", "bad id", std::nullopt},
        Unreadable{"IdAsNull", R"({"_tag":"Hello","id":null,"protocol":5})", "bad id", std::nullopt},
        Unreadable{"IdBeyondInt64", R"({"_tag":"Hello","id":9223372036854775808,"protocol":5})", "bad id",
                   std::nullopt},
        Unreadable{"IdWithFraction", R"({"_tag":"Hello","id":1.5,"protocol":5})", "bad id", std::nullopt},
        Unreadable{"ProtocolAsString", R"({"_tag":"Hello","id":1,"protocol":"5"})", "bad protocol", 1},
        Unreadable{
            "SystemAudioAsString",
            R"({"_tag":"StartCapture","id":1,"sessionId":"s","directory":"/d","input":null,"systemAudio":"yes"})",
            "bad systemAudio", 1},
        Unreadable{"SystemAudioAsNumber",
                   R"({"_tag":"StartCapture","id":1,"sessionId":"s","directory":"/d","input":null,"systemAudio":1})",
                   "bad systemAudio", 1},
        Unreadable{
            "SessionIdNull",
            R"({"_tag":"StartCapture","id":1,"sessionId":null,"directory":"/d","input":null,"systemAudio":true})",
            "bad sessionId", 1},
        Unreadable{"InputMissing",
                   R"({"_tag":"StartCapture","id":1,"sessionId":"s","directory":"/d","systemAudio":true})",
                   "missing input", 1},
        Unreadable{"InputAsNumber", R"({"_tag":"SelectInput","id":1,"input":7})", "bad input", 1},
        Unreadable{"MembersInTableOrder", R"({"_tag":"StartCapture","id":1,"input":null,"systemAudio":true})",
                   "missing sessionId", 1},
        Unreadable{"FinalizeWithoutDirectory", R"({"_tag":"Finalize","id":4,"sessionId":"s"})", "missing directory", 4},
        Unreadable{"TagAsNumber", R"({"_tag":7,"id":1})", "bad _tag", 1},
        Unreadable{"UnknownTag", R"({"_tag":"Shutdown","id":9})", "unknown command Shutdown", 9},
        Unreadable{"TagIsCaseSensitive", R"({"_tag":"pause","id":9,"sessionId":"s"})", "unknown command pause", 9},
        // The host's own text comes back on one line: control characters as escapes.
        Unreadable{"TagWithLineBreaks", R"({"_tag":"Pause\n[x] forged\r\t\u0001\u007f","id":9})",
                   R"(unknown command Pause\n[x] forged\r\t\u0001\u007f)", 9},
        Unreadable{"UnknownKind", R"({"_tag":"RequestPermission","id":2,"kind":"systemAudio"})",
                   "Cannot initialize PermissionKind from invalid String value systemAudio", 2},
        Unreadable{"Array", "[1,2]", "bad ", std::nullopt}, Unreadable{"String", R"("Hello")", "bad ", std::nullopt},
        Unreadable{"Number", "5", "bad ", std::nullopt}, Unreadable{"Null", "null", "bad ", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// Free text, an empty line, trailing text, a truncated object and a stray byte all fail as JSON.
// They get the parser's message after a fixed prefix, on one line, and no id even when the id came
// before the fault.
TEST(LineCodec, TextThatIsNotJsonGivesTheParsersTextAndNoId) {
    for (std::string line : {std::string("not json"), std::string(), std::string(R"({"_tag":"Permissions","id":1} x)"),
                             std::string(R"({"_tag":"Permissions","id":1)"), std::string("{\"id\":1,\xff}")}) {
        auto result = LineCodec::decodeCommand(line);
        ASSERT_TRUE(std::holds_alternative<LineError>(result)) << line;
        const auto& error = std::get<LineError>(result);
        EXPECT_TRUE(error.detail.starts_with("The given data was not valid JSON: ")) << error.detail;
        EXPECT_EQ(error.detail.find('\n'), std::string::npos);
        EXPECT_FALSE(error.id.has_value()) << line;
    }
}

TEST(LineCodec, ReadsEveryCommand) {
    struct Case {
        std::string line;
        Command expected;
    };
    // Decoding accepts negative ids, the int64 maximum, unknown members such as "extra", and
    // members a command ignores, such as kind on Permissions. StartCapture, SelectInput and
    // Finalize all become Command::Capture, with the id held outside the CaptureCommand.
    const std::vector<Case> cases = {
        {R"({"_tag":"Hello","id":1,"protocol":4})", Command{Command::Hello{CommandID(1), 4}}},
        {R"({"_tag":"Permissions","id":-2,"kind":"microphone"})", Command{Command::Permissions{CommandID(-2)}}},
        {R"({"_tag":"RequestPermission","id":3,"kind":"system-audio"})",
         Command{Command::RequestPermission{CommandID(3), PermissionKind::systemAudio}}},
        {R"({"_tag":"StartDetection","id":4})", Command{Command::StartDetection{CommandID(4)}}},
        {R"({"_tag":"StartCapture","id":5,"sessionId":"s1","directory":"/tmp/a b/s1","input":null,"systemAudio":false,"extra":[1]})",
         Command{Command::Capture{CommandID(5), CaptureCommand{CaptureCommand::Start{SessionID("s1"), "/tmp/a b/s1",
                                                                                     std::nullopt, false}}}}},
        {R"({"_tag":"SelectInput","id":6,"input":"usb-1"})",
         Command{Command::Capture{CommandID(6), CaptureCommand{CaptureCommand::SelectInput{"usb-1"}}}}},
        {R"({"_tag":"Finalize","id":9223372036854775807,"sessionId":"s1","directory":"/d"})",
         Command{Command::Capture{CommandID(std::numeric_limits<std::int64_t>::max()),
                                  CaptureCommand{CaptureCommand::Finalize{SessionID("s1"), "/d"}}}}},
    };
    for (const auto& c : cases) {
        auto result = LineCodec::decodeCommand(c.line);
        ASSERT_TRUE(std::holds_alternative<Command>(result)) << c.line << ": " << std::get<LineError>(result).detail;
        EXPECT_EQ(std::get<Command>(result), c.expected) << c.line;
        // id() must read the wrapped id for every variant, including Capture.
        EXPECT_EQ(std::get<Command>(result).id(), c.expected.id());
    }
}

// Events the server never makes itself: notices, detection events and
// permission changes, in their exact wire form.
TEST(LineCodec, WritesEventsWithSortedKeysOnOneLine) {
    // The quoted name checks escaping. The fields are devices, systemDefault and inUse, so
    // systemDefault is null here.
    InputsReport inputs{{InputDevice{"usb/1", "USB \"Mic\""}, InputDevice{"b", "B"}}, std::nullopt, "usb/1"};
    struct Case {
        Event event;
        std::string text;
    };
    // Status values use hyphenated wire spellings, while StopReason stays camelCase. The uint64
    // maximum is written in full, and nullopt becomes null. Capture and Detection wrappers add no
    // nesting, and Stopped is tagged CaptureStopped. Reply nests its result and failure, each with
    // its own _tag. The newline and tab in the failure detail are escaped, so the event stays on
    // one line.
    const std::vector<Case> cases = {
        {Event{Event::PermissionsChanged{
             Permissions{PermissionStatus::notDetermined, PermissionStatus::unknown, PermissionStatus::denied}}},
         R"({"_tag":"PermissionsChanged","permissions":{"accessibility":"denied","microphone":"not-determined","system-audio":"unknown"}})"},
        {Event{Event::Capture{CaptureNotice{CaptureNotice::Stopped{SessionID("s/1"), StopReason::permissionRevoked,
                                                                   std::numeric_limits<std::uint64_t>::max()}}}},
         R"({"_tag":"CaptureStopped","reason":"permissionRevoked","samples":18446744073709551615,"sessionId":"s/1"})"},
        {Event{Event::Capture{
             CaptureNotice{CaptureNotice::LaneStatus{SessionID("s"), Lane::system, LaneHealth::silent}}}},
         R"({"_tag":"LaneStatus","lane":"system","sessionId":"s","status":"silent"})"},
        {Event{Event::Capture{CaptureNotice{CaptureNotice::DeviceChanged{SessionID("s"), std::nullopt, 4800}}}},
         R"({"_tag":"DeviceChanged","gapSamples":4800,"inputDevice":null,"sessionId":"s"})"},
        {Event{Event::Capture{CaptureNotice{CaptureNotice::InputsChanged{inputs}}}},
         R"({"_tag":"InputsChanged","inputs":{"devices":[{"name":"USB \"Mic\"","uid":"usb/1"},{"name":"B","uid":"b"}],"inUse":"usb/1","systemDefault":null}})"},
        {Event{Event::Detection{DetectionEvent{DetectionEvent::MicActive{true}}}},
         R"({"_tag":"MicActive","active":true})"},
        {Event{Event::Detection{DetectionEvent{DetectionEvent::AudioProcesses{
             {AudioProcess{501, std::nullopt, "com.google.Chrome", true, false, {"mic"}}}}}}},
         R"({"_tag":"AudioProcesses","processes":[{"app":"com.google.Chrome","bundleId":null,"input":true,"inputs":["mic"],"output":false,"pid":501}]})"},
        {Event{Event::Detection{
             DetectionEvent{DetectionEvent::BrowserMeeting{"com.google.Chrome", "https://meet.example.com/abc-def"}}}},
         R"({"_tag":"BrowserMeeting","app":"com.google.Chrome","url":"https://meet.example.com/abc-def"})"},
        {Event{Event::Reply{CommandID(-7),
                            ReplyResult{ReplyResult::Failed{Failure{Failure::Capture{
                                CaptureFailure::captureFailed("cannot write /tmp/x\nsecond line\ttab")}}}}}},
         R"({"_tag":"Reply","id":-7,"result":{"_tag":"Failed","reason":{"_tag":"CaptureFailed","detail":"cannot write /tmp/x\nsecond line\ttab"}}})"},
    };
    for (const auto& c : cases) {
        // Whole-string comparison also checks key order and that no spaces are written.
        EXPECT_EQ(LineCodec::encode(c.event), c.text);
    }
}

}  // namespace
