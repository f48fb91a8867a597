/*
 * Checks the JSON vocabulary used by capture: decoding tagged commands into CaptureCommand values,
 * reading lane names and lane reports, and encoding replies, notices and failures as single lines.
 * The tag selects the command, and the JSON body is read through a platform Reader. Decoding
 * errors arrive as DecodingError exceptions carrying a kind and the path of the member at fault.
 * Encoding passes each message to its encode with an empty object, then to writeLine. The expected
 * text shows keys sorted with _tag first and absent optionals written as null.
 */
#include "KorvaneAudioKit/Capture/CaptureCommand.hpp"
#include "KorvaneAudioKit/Capture/CaptureFailure.hpp"
#include "KorvaneAudioKit/Capture/CaptureNotice.hpp"
#include "KorvaneAudioKit/Capture/CaptureReply.hpp"
#include "Platform/Json/JsonDecoding.hpp"
#include "Platform/Json/JsonWriter.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <limits>

namespace {

using korvane::CaptureCommand;
using korvane::CaptureFailure;
using korvane::CaptureNotice;
using korvane::CaptureReply;
using korvane::SessionID;
using platform::json::DecodingError;

// Returns an empty optional for tags that name no capture command, and throws DecodingError for a
// known tag with an unusable body.
std::optional<CaptureCommand> decode(const std::string& tag, const std::string& text) {
    const auto document = platform::json::parse(text);
    return CaptureCommand::decode(tag, platform::json::Reader(document));
}

// Encodes any message type that has an encode member taking a JSON object into a fresh object, and
// renders it as one line.
template <class Message>
std::string line(const Message& message) {
    nlohmann::json object = nlohmann::json::object();
    message.encode(object);
    return platform::json::writeLine(object);
}

TEST(CaptureCommand, DecodesEveryCommand) {
    struct Case {
        const char* tag;
        const char* json;
        CaptureCommand expected;
    };
    // The second StartCapture shows that an input of null becomes nullopt and that unknown members
    // such as extra are ignored. Session ids containing a slash are kept as given.
    const Case cases[] = {
        {"StartCapture",
         R"({"sessionId":"s1","directory":"/d","input":"uid-1","systemAudio":true})",
         {CaptureCommand::Start{SessionID("s1"), "/d", "uid-1", true}}},
        {"StartCapture",
         R"({"sessionId":"s1","directory":"/d","input":null,"systemAudio":false,"extra":[1]})",
         {CaptureCommand::Start{SessionID("s1"), "/d", std::nullopt, false}}},
        {"SelectInput", R"({"input":null})", {CaptureCommand::SelectInput{std::nullopt}}},
        {"SelectInput", R"({"input":"u"})", {CaptureCommand::SelectInput{"u"}}},
        {"Pause", R"({"sessionId":"a/b"})", {CaptureCommand::Pause{SessionID("a/b")}}},
        {"Resume", R"({"sessionId":"x"})", {CaptureCommand::Resume{SessionID("x")}}},
        {"StopCapture", R"({"sessionId":"x"})", {CaptureCommand::Stop{SessionID("x")}}},
        {"Finalize", R"({"sessionId":"x","directory":"/tmp/s"})", {CaptureCommand::Finalize{SessionID("x"), "/tmp/s"}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decode(c.tag, c.json), c.expected) << c.tag << " " << c.json;
    }
}

TEST(CaptureCommand, OtherTagsAreNoCaptureCommand) {
    // Tags match case-sensitively, so pause and Stop are not Pause and StopCapture. Unknown and
    // empty tags give nothing instead of throwing.
    for (const char* tag : {"pause", "Stop", "Hello", ""}) {
        EXPECT_FALSE(decode(tag, R"({"sessionId":"x"})").has_value()) << tag;
    }
}

TEST(CaptureCommand, ReportsTheFirstUnusableMemberInReadingOrder) {
    struct Case {
        const char* tag;
        const char* json;
        DecodingError::Kind kind;
        const char* path;
    };
    // Members are read in the order sessionId, directory, input, systemAudio, so a body missing
    // several of them reports the first: the fourth case lacks sessionId and directory and names
    // sessionId. A missing key, a null where a value is required and a wrong type are three
    // distinct kinds, and the number 1 is not accepted as a bool.
    const Case cases[] = {
        {"StartCapture", R"({"sessionId":"s","directory":"/d","systemAudio":true})", DecodingError::Kind::keyNotFound,
         "input"},
        {"StartCapture", R"({"sessionId":"s","directory":"/d","input":null,"systemAudio":1})",
         DecodingError::Kind::typeMismatch, "systemAudio"},
        {"StartCapture", R"({"sessionId":"s","directory":"/d","input":null,"systemAudio":null})",
         DecodingError::Kind::valueNotFound, "systemAudio"},
        {"StartCapture", R"({"input":null,"systemAudio":true})", DecodingError::Kind::keyNotFound, "sessionId"},
        {"Pause", R"({"sessionId":7})", DecodingError::Kind::typeMismatch, "sessionId"},
        {"Finalize", R"({"sessionId":"s","directory":null})", DecodingError::Kind::valueNotFound, "directory"},
        {"SelectInput", R"({})", DecodingError::Kind::keyNotFound, "input"},
    };
    for (const auto& c : cases) {
        try {
            decode(c.tag, c.json);
            // Reaching this line means a bad body was accepted.
            ADD_FAILURE() << "decoded " << c.json;
        } catch (const DecodingError& error) {
            EXPECT_EQ(error.kind(), c.kind) << c.json;
            EXPECT_EQ(error.path(), c.path) << c.json;
        }
    }
}

TEST(CaptureVocabulary, ReadsLanesAndRejectsUnknownNames) {
    const auto good = platform::json::parse(R"(["mic","system"])");
    const auto lanes = platform::json::Reader(good).elements();
    EXPECT_EQ(korvane::readLane(lanes[0]), korvane::Lane::mic);
    EXPECT_EQ(korvane::readLane(lanes[1]), korvane::Lane::system);

    // Lane names are case-sensitive and the empty string is not a lane. The error description
    // quotes the rejected text.
    for (const char* text : {R"("Mic")", R"("")"}) {
        const auto document = platform::json::parse(text);
        try {
            korvane::readLane(platform::json::Reader(document));
            ADD_FAILURE() << text;
        } catch (const DecodingError& error) {
            EXPECT_EQ(error.kind(), DecodingError::Kind::dataCorrupted);
            EXPECT_EQ(error.description(), "unknown lane " + document.get<std::string>());
        }
    }
    const auto report = platform::json::parse(R"({"lane":"system","status":"silent"})");
    EXPECT_EQ(korvane::readLaneReport(platform::json::Reader(report)),
              (korvane::LaneReport{korvane::Lane::system, korvane::LaneHealth::silent}));
    const auto badHealth = platform::json::parse(R"({"lane":"mic","status":"quiet"})");
    // An unknown status name makes the whole report fail.
    EXPECT_THROW(korvane::readLaneReport(platform::json::Reader(badHealth)), DecodingError);
    // Raw numbers map to lanes, and a number with no lane gives an empty optional instead of
    // throwing.
    EXPECT_EQ(korvane::laneFromRaw(1), korvane::Lane::system);
    EXPECT_FALSE(korvane::laneFromRaw(2).has_value());
}

TEST(CaptureMessages, EncodeFlatWithSortedKeysAndNulls) {
    using korvane::InputDevice;
    using korvane::InputsReport;
    using korvane::Lane;
    using korvane::LaneHealth;
    struct Case {
        std::string actual;
        std::string expected;
    };
    // Expected lines list keys alphabetically at every depth, which places _tag first. They write
    // nullopt as null rather than dropping it. The largest uint64 must come out in full digits.
    const Case cases[] = {
        {line(CaptureReply{
             CaptureReply::Started{48000, {{Lane::mic, LaneHealth::ok}, {Lane::system, LaneHealth::failed}}}}),
         R"({"_tag":"Started","lanes":[{"lane":"mic","status":"ok"},{"lane":"system","status":"failed"}],"sampleRate":48000})"},
        {line(CaptureReply{CaptureReply::Paused{16000}}), R"({"_tag":"Paused","samples":16000})"},
        {line(CaptureReply{CaptureReply::Resumed{1}}), R"({"_tag":"Resumed","samples":1})"},
        {line(CaptureReply{CaptureReply::Stopped{std::numeric_limits<std::uint64_t>::max()}}),
         R"({"_tag":"Stopped","samples":18446744073709551615})"},
        {line(CaptureReply{CaptureReply::Finalized{0, std::nullopt}}),
         R"({"_tag":"Finalized","file":null,"samples":0})"},
        {line(CaptureReply{CaptureReply::Finalized{48000, "recording.m4a"}}),
         R"({"_tag":"Finalized","file":"recording.m4a","samples":48000})"},
        {line(CaptureReply{CaptureReply::Inputs{InputsReport{{}, std::nullopt, std::nullopt}}}),
         R"({"_tag":"Inputs","inputs":{"devices":[],"inUse":null,"systemDefault":null}})"},
        {line(CaptureNotice{CaptureNotice::InputsChanged{InputsReport{{InputDevice{"u1", "Built-in"}}, "u1", "u1"}}}),
         R"({"_tag":"InputsChanged","inputs":{"devices":[{"name":"Built-in","uid":"u1"}],"inUse":"u1","systemDefault":"u1"}})"},
        {line(CaptureNotice{CaptureNotice::Stopped{SessionID("s/1"), korvane::StopReason::systemSuspended, 5}}),
         R"({"_tag":"CaptureStopped","reason":"systemSuspended","samples":5,"sessionId":"s/1"})"},
        {line(CaptureNotice{CaptureNotice::LaneStatus{SessionID("s"), Lane::system, LaneHealth::silent}}),
         R"({"_tag":"LaneStatus","lane":"system","sessionId":"s","status":"silent"})"},
        {line(CaptureNotice{CaptureNotice::DeviceChanged{SessionID("s"), std::nullopt, 160}}),
         R"({"_tag":"DeviceChanged","gapSamples":160,"inputDevice":null,"sessionId":"s"})"},
        {line(CaptureFailure::captureFailed("no converter")), R"({"_tag":"CaptureFailed","detail":"no converter"})"},
        {line(CaptureFailure::notCapturing(SessionID("s"))), R"({"_tag":"NotCapturing","sessionId":"s"})"},
        {line(CaptureFailure::busy(SessionID("s"))), R"({"_tag":"Busy","sessionId":"s"})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.actual, c.expected);
    }
    // what() of a capture failure returns its detail text unchanged.
    EXPECT_STREQ(CaptureFailure::captureFailed("the encoded file does not match the lanes").what(),
                 "the encoded file does not match the lanes");
}

}  // namespace
