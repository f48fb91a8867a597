/*
 * Runs the built capture program as a child process and talks to it in JSON lines. Commands go to
 * standard input, replies and notices come back on standard output, log lines on standard error,
 * and audio frames on a separate frame channel. parseFrames reads frames as a 17-byte
 * little-endian header followed by 16-bit samples. laneStreams checks that each lane's frames are
 * gapless, and readLaneFile checks the 16 kHz mono WAV files in the session directory. The
 * simulated world comes from KORVANE_SIM_WORLD. startProgram unsets it to get the default world,
 * and some tests point it at a JSON file written in the temporary directory.
 */
#include "KorvaneAudioKit/Session/Manifest.hpp"
#include "Platform/Json/JsonWriter.hpp"
#include "Tests/Support/Media/MediaFixtures.hpp"
#include "Tests/Support/Process/ChildProcess.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <csignal>
#include <cstring>
#include <fstream>
#include <map>
#include <thread>

namespace {

using namespace korvane;
using testsupport::ChildOptions;
using testsupport::ChildProcess;

// The program's first log line in a normal start. When the frame channel is missing it comes
// second, after the not-open line.
const std::string banner = "KorvaneAudio 1.0.0 started, protocol 5";

std::unique_ptr<ChildProcess> startProgram(ChildOptions options = {}) {
    // The default world: one microphone playing a tone, one process playing
    // another through the speakers, every permission granted.
    options.unset.push_back("KORVANE_SIM_WORLD");
    // Removing the variable from the child's environment makes it fall back to the default world
    // described above.
    return std::make_unique<ChildProcess>(testsupport::builtProgram("KorvaneAudio/KorvaneAudio"), options);
}

std::string startCapture(int id, const std::string& session, const std::filesystem::path& directory) {
    // input null and systemAudio true, the command used by most tests.
    nlohmann::json command = {{"_tag", "StartCapture"},          {"id", id},         {"sessionId", session},
                              {"directory", directory.string()}, {"input", nullptr}, {"systemAudio", true}};
    return command.dump();
}

// The reply to command `id`, parsed.
nlohmann::json replyTo(ChildProcess& child, int id) {
    // Reply lines are found by prefix. This works only because the writer puts "_tag" before "id"
    // ('_' sorts before lowercase letters) and "id" before "result".
    std::string prefix = R"({"_tag":"Reply","id":)" + std::to_string(id) + ",";
    auto line = child.waitForLine([&](const std::string& text) { return text.starts_with(prefix); });
    if (!line) {
        ADD_FAILURE() << "no reply to " << id << "; stderr:\n" << child.errorText();
        // A missing reply records a failure and returns null. Indexing that null yields nulls, so
        // the caller's comparisons fail instead of throwing.
        return nlohmann::json();
    }
    return nlohmann::json::parse(*line);
}

// Every line on standard output is one JSON object, written exactly as the
// sorting writer writes it.
void expectProtocolLines(const std::vector<std::string>& lines) {
    for (const auto& line : lines) {
        nlohmann::json parsed;
        try {
            parsed = nlohmann::json::parse(line);
        } catch (const std::exception& error) {
            ADD_FAILURE() << "not JSON: " << line;
            continue;
        }
        EXPECT_TRUE(parsed.is_object()) << line;
        // Parsing and rewriting must reproduce the line byte for byte, so key order and spacing
        // must match platform::json::writeLine.
        EXPECT_EQ(platform::json::writeLine(parsed), line);
    }
}

struct ParsedFrame {
    int lane;
    std::uint32_t seq;
    std::uint64_t first;
    std::vector<std::int16_t> samples;
};

// Builds T from sizeof(T) bytes, least significant first. Bytes 01 02 read as uint16 give 0x0201 =
// 513.
template <class T>
T little(const std::uint8_t* bytes) {
    T value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        value |= static_cast<T>(static_cast<T>(bytes[i]) << (8 * i));
    }
    return value;
}

// The whole frames among `bytes`.
std::vector<ParsedFrame> parseFrames(const std::vector<std::uint8_t>& bytes) {
    std::vector<ParsedFrame> frames;
    std::size_t at = 0;
    // Header layout: lane at 0, sequence number at 1..4, first sample index at 5..12, payload
    // length at 13..16. A frame whose payload is not all present yet ends the scan, so a frame
    // being written is ignored. A full 1600-sample frame takes 17 + 3200 bytes.
    while (at + 17 <= bytes.size()) {
        ParsedFrame frame{bytes[at], little<std::uint32_t>(&bytes[at + 1]), little<std::uint64_t>(&bytes[at + 5]), {}};
        auto payload = little<std::uint32_t>(&bytes[at + 13]);
        if (at + 17 + payload > bytes.size()) {
            break;
        }
        // payload / 2 samples, so an odd trailing byte is not read.
        for (std::size_t i = 0; i < payload / 2; ++i) {
            frame.samples.push_back(static_cast<std::int16_t>(little<std::uint16_t>(&bytes[at + 17 + 2 * i])));
        }
        frames.push_back(std::move(frame));
        at += 17 + payload;
    }
    return frames;
}

// One lane's audio as the frames carry it, checking that sequence numbers
// run from 0 without gaps, first-sample indices tile the lane, and a
// zero-sample frame ends it.
struct LaneStream {
    std::vector<std::int16_t> samples;
    bool ended = false;
};

std::map<int, LaneStream> laneStreams(const std::vector<ParsedFrame>& frames) {
    std::map<int, LaneStream> lanes;
    std::map<int, std::uint32_t> nextSeq;
    for (const auto& frame : frames) {
        auto& lane = lanes[frame.lane];
        EXPECT_FALSE(lane.ended) << "a frame after the end of lane " << frame.lane;
        EXPECT_EQ(frame.seq, nextSeq[frame.lane]++) << "lane " << frame.lane;
        // The first-sample index must equal the samples the lane already carried, so frames tile
        // without overlap or gap.
        EXPECT_EQ(frame.first, lane.samples.size()) << "lane " << frame.lane << " seq " << frame.seq;
        EXPECT_LE(frame.samples.size(), 1600u);
        lane.samples.insert(lane.samples.end(), frame.samples.begin(), frame.samples.end());
        // Only the latest frame decides `ended`, so any frame after an empty one fails the check
        // above on the next pass.
        lane.ended = frame.samples.empty();
    }
    return lanes;
}

// Reparses all frame bytes every 10 ms for up to 10 seconds. A lane counts as ended when its
// latest frame has no samples, and the wait succeeds once two lanes have ended.
bool waitForLaneEnds(ChildProcess& child) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        int ended = 0;
        std::map<int, bool> seen;
        for (const auto& frame : parseFrames(child.frameBytes())) {
            seen[frame.lane] = frame.samples.empty();
        }
        for (const auto& [lane, end] : seen) {
            ended += end ? 1 : 0;
        }
        if (ended == 2) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

struct WavFile {
    bool headerConsistent = false;
    std::vector<std::int16_t> samples;
};

// A lane file: 16 kHz mono 16-bit, its header sizes matching the file.
WavFile readLaneFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    WavFile wav;
    // Shorter than the 44-byte header: the result has no samples and an inconsistent header.
    if (bytes.size() < 44) {
        return wav;
    }
    auto text = [&](std::size_t at) { return std::string(reinterpret_cast<const char*>(&bytes[at]), 4); };
    // Expects the fixed 44-byte layout with "data" at 36. The RIFF size must be the file size − 8,
    // format 1, one channel, 16000 Hz, 16 bits, and a data size of the file size − 44. Any extra
    // chunk fails the check.
    wav.headerConsistent = text(0) == "RIFF" && little<std::uint32_t>(&bytes[4]) == bytes.size() - 8 &&
                           text(8) == "WAVE" && text(12) == "fmt " && little<std::uint16_t>(&bytes[20]) == 1 &&
                           little<std::uint16_t>(&bytes[22]) == 1 && little<std::uint32_t>(&bytes[24]) == 16000 &&
                           little<std::uint16_t>(&bytes[34]) == 16 && text(36) == "data" &&
                           little<std::uint32_t>(&bytes[40]) == bytes.size() - 44;
    // Samples are read from byte 44 to the end even when the header check failed.
    for (std::size_t at = 44; at + 1 < bytes.size(); at += 2) {
        wav.samples.push_back(static_cast<std::int16_t>(little<std::uint16_t>(&bytes[at])));
    }
    return wav;
}

TEST(CaptureProgram, RecordsFromHelloToFinalize) {
    test::TemporaryDirectory temporary;
    auto session = temporary / "session-1";
    auto child = startProgram();

    child->writeLine(R"({"_tag":"Hello","id":1,"protocol":5})");
    EXPECT_EQ(replyTo(*child, 1)["result"]["body"],
              nlohmann::json::parse(R"({"_tag":"Hello","protocol":5,"version":"1.0.0"})"));
    child->writeLine(R"({"_tag":"Permissions","id":2})");
    // In the default world, system audio reports "unknown" even though every permission is
    // granted.
    EXPECT_EQ(replyTo(*child, 2)["result"]["body"]["permissions"],
              nlohmann::json::parse(R"({"accessibility":"granted","microphone":"granted","system-audio":"unknown"})"));

    child->writeLine(startCapture(3, "session-1", session));
    EXPECT_EQ(
        replyTo(*child, 3)["result"]["body"],
        nlohmann::json::parse(
            R"({"_tag":"Started","lanes":[{"lane":"mic","status":"ok"},{"lane":"system","status":"ok"}],"sampleRate":16000})"));
    // Half a second of audio on both lanes.
    ASSERT_TRUE(child->waitForFrameBytes(2 * 5 * (17 + 3200)));

    child->writeLine(R"({"_tag":"StopCapture","id":4,"sessionId":"session-1"})");
    auto stopped = replyTo(*child, 4);
    ASSERT_EQ(stopped["result"]["body"]["_tag"], "Stopped");
    std::uint64_t samples = stopped["result"]["body"]["samples"];
    // 8000 samples is the half second the frame wait covered: 2 lanes × 5 frames × (17 + 3200)
    // bytes, each frame being 1600 samples at 16 kHz.
    EXPECT_GT(samples, 8000u);

    // The frames of each lane are its lane file as it was at the stop.
    auto mic = readLaneFile(session / "mic.wav");
    auto system = readLaneFile(session / "system.wav");
    EXPECT_TRUE(mic.headerConsistent);
    EXPECT_TRUE(system.headerConsistent);
    // The lanes' closing empty frames may come after the reply, so they are awaited before the
    // streams are compared.
    ASSERT_TRUE(waitForLaneEnds(*child));
    auto lanes = laneStreams(parseFrames(child->frameBytes()));
    ASSERT_EQ(lanes.size(), 2u);
    // Lane numbers 0 and 1 are compared against mic and system respectively.
    EXPECT_TRUE(lanes[0].samples == mic.samples) << lanes[0].samples.size() << " vs " << mic.samples.size();
    EXPECT_TRUE(lanes[1].samples == system.samples) << lanes[1].samples.size() << " vs " << system.samples.size();
    // The sample count in the stop reply equals the longer lane file.
    EXPECT_EQ(std::max(mic.samples.size(), system.samples.size()), samples);
    // Both lanes carry sound, not silence.
    EXPECT_NE(std::count(mic.samples.begin(), mic.samples.end(), 0), static_cast<long>(mic.samples.size()));
    EXPECT_NE(std::count(system.samples.begin(), system.samples.end(), 0), static_cast<long>(system.samples.size()));

    // Finalize turns the lane files into recording.m4a: AAC, 16 kHz, two channels. The lane WAV
    // files are removed and the manifest moves to finalized.
    child->writeLine(R"({"_tag":"Finalize","id":5,"sessionId":"session-1","directory":")" + session.string() + R"("})");
    auto finalized = replyTo(*child, 5)["result"]["body"];
    EXPECT_EQ(finalized["_tag"], "Finalized");
    EXPECT_EQ(finalized["file"], "recording.m4a");
    EXPECT_EQ(finalized["samples"], samples);

    auto recording = session / "recording.m4a";
    EXPECT_EQ(test::probeStream(recording, "codec_name"), "aac");
    EXPECT_EQ(test::probeStream(recording, "sample_rate"), "16000");
    EXPECT_EQ(test::probeStream(recording, "channels"), "2");
    EXPECT_FALSE(std::filesystem::exists(session / "mic.wav"));
    EXPECT_EQ(Manifest::read(session).status, Manifest::Status::finalized);

    // Closing standard input makes the program exit with status 0, and its last log line says so.
    child->closeInput();
    EXPECT_EQ(child->waitForExit(), 0);
    auto output = child->outputLines();
    expectProtocolLines(output);
    // The stop's own notice comes before its reply.
    auto stopNotice = std::find_if(output.begin(), output.end(), [](const std::string& line) {
        return line.starts_with(R"({"_tag":"CaptureStopped")");
    });
    auto stopReply = std::find_if(output.begin(), output.end(), [](const std::string& line) {
        return line.starts_with(R"({"_tag":"Reply","id":4,)");
    });
    // Both iterators come from the same output, so the comparison checks that the notice line
    // precedes the reply line.
    EXPECT_LT(stopNotice, stopReply);
    auto errors = child->errorLines();
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.front(), banner);
    EXPECT_EQ(errors.back(), "stdin closed, exiting");
}

enum class Ending { terminated, inputClosed, outputClosed };

// Gives gtest readable names for Ending values in failure messages.
void PrintTo(Ending ending, std::ostream* out) {
    *out << (ending == Ending::terminated    ? "SIGTERM"
             : ending == Ending::inputClosed ? "end of input"
                                             : "stdout closed");
}

class CaptureProgramEnding : public ::testing::TestWithParam<Ending> {};

TEST_P(CaptureProgramEnding, StopsTheCaptureAndExitsWithStatusZero) {
    test::TemporaryDirectory temporary;
    auto session = temporary / "s";
    auto child = startProgram();
    child->writeLine(startCapture(1, "s", session));
    ASSERT_EQ(replyTo(*child, 1)["result"]["body"]["_tag"], "Started");
    // 2 lanes × 2 full frames: 0.2 s at 16 kHz has been framed before the ending is triggered.
    ASSERT_TRUE(child->waitForFrameBytes(2 * 2 * (17 + 3200)));

    switch (GetParam()) {
        case Ending::terminated:
            child->signal(SIGTERM);
            break;
        case Ending::inputClosed:
            child->closeInput();
            break;
        case Ending::outputClosed:
            child->closeOutput();
            // The next line the program writes finds nobody reading.
            child->writeLine(R"({"_tag":"Permissions","id":2})");
            break;
    }
    ASSERT_EQ(child->waitForExit(), 0) << child->errorText();

    auto errors = child->errorLines();
    auto logged = [&](const std::string& line) {
        return std::find(errors.begin(), errors.end(), line) != errors.end();
    };
    auto output = child->outputLines();
    expectProtocolLines(output);
    switch (GetParam()) {
        case Ending::terminated:
        case Ending::inputClosed:
            // After SIGTERM or end of input, the last output line is the CaptureStopped notice
            // with reason "requested".
            ASSERT_FALSE(output.empty());
            EXPECT_TRUE(output.back().starts_with(R"({"_tag":"CaptureStopped","reason":"requested","samples":)"))
                << output.back();
            EXPECT_EQ(logged("stdin closed, exiting"), GetParam() == Ending::inputClosed);
            break;
        case Ending::outputClosed:
            EXPECT_TRUE(logged("stdout closed, exiting"));
            break;
    }
    // The stop's log line must carry the sample count of one of the two lane files; either one is
    // accepted.
    EXPECT_TRUE(logged("session s stopped (requested) at " +
                       std::to_string(readLaneFile(session / "mic.wav").samples.size()) + " samples") ||
                logged("session s stopped (requested) at " +
                       std::to_string(readLaneFile(session / "system.wav").samples.size()) + " samples"))
        << child->errorText();

    auto manifest = Manifest::read(session);
    EXPECT_EQ(manifest.status, Manifest::Status::stopped);
    EXPECT_EQ(manifest.stopReason, StopReason::requested);
    // In every ending the lane files keep a consistent header and more than one frame's worth of
    // samples.
    for (const char* lane : {"mic.wav", "system.wav"}) {
        auto wav = readLaneFile(session / lane);
        EXPECT_TRUE(wav.headerConsistent) << lane;
        EXPECT_GT(wav.samples.size(), 1600u) << lane;
    }
}

// The generator names each instance after its ending, so test names read like "Sigterm".
INSTANTIATE_TEST_SUITE_P(CaptureProgram, CaptureProgramEnding,
                         ::testing::Values(Ending::terminated, Ending::inputClosed, Ending::outputClosed),
                         [](const auto& info) {
                             switch (info.param) {
                                 case Ending::terminated:
                                     return "Sigterm";
                                 case Ending::inputClosed:
                                     return "EndOfInput";
                                 default:
                                     return "StdoutClosed";
                             }
                         });

TEST(CaptureProgram, RunsWithoutDescriptor3AndDropsTheFrames) {
    test::TemporaryDirectory temporary;
    ChildOptions options;
    // The child is started without the frame channel. Capture must still start and stop and write
    // the lane file, with only a log line about the dropped frames.
    options.frameChannel = false;
    auto child = startProgram(options);
    child->writeLine(startCapture(1, "s", temporary / "s"));
    ASSERT_EQ(replyTo(*child, 1)["result"]["body"]["_tag"], "Started");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    child->writeLine(R"({"_tag":"StopCapture","id":2,"sessionId":"s"})");
    EXPECT_EQ(replyTo(*child, 2)["result"]["body"]["_tag"], "Stopped");
    EXPECT_GT(readLaneFile(temporary / "s" / "mic.wav").samples.size(), 0u);
    child->closeInput();
    EXPECT_EQ(child->waitForExit(), 0);

    auto errors = child->errorLines();
    ASSERT_GE(errors.size(), 2u);
    // The not-open line comes before the banner.
    EXPECT_EQ(errors[0], "fd 3 is not open, audio frames will be dropped");
    EXPECT_EQ(errors[1], banner);
}

TEST(CaptureProgram, PermissionRequestsAnswerAtOnceAndAnnounceTheUsersAnswer) {
    test::TemporaryDirectory temporary;
    auto world = temporary / "world.json";
    auto trace = temporary / "trace.jsonl";
    // The microphone starts undetermined, and the simulated user answers "denied" after 0.3 s.
    // Simulated actions are traced to `trace`.
    std::ofstream(world) << R"({"permissions": {"microphone": "notDetermined", "accessibility": false,
                                "microphoneAnswer": "denied", "microphoneAnswerAfter": 0.3},
                                "trace": ")"
                         << trace.string() << R"("})";
    ChildOptions options;
    options.environment["KORVANE_SIM_WORLD"] = world.string();
    auto child = std::make_unique<ChildProcess>(testsupport::builtProgram("KorvaneAudio/KorvaneAudio"), options);

    child->writeLine(R"({"_tag":"RequestPermission","id":1,"kind":"microphone"})");
    child->writeLine(R"({"_tag":"RequestPermission","id":2,"kind":"system-audio"})");
    // The request is answered at once with the current state. The user's answer arrives later as
    // one PermissionsChanged notice.
    EXPECT_EQ(replyTo(*child, 1)["result"]["body"]["permissions"],
              nlohmann::json::parse(
                  R"({"accessibility":"not-determined","microphone":"not-determined","system-audio":"unknown"})"));
    EXPECT_EQ(replyTo(*child, 2)["result"]["body"]["_tag"], "Permissions");
    auto changed =
        child->waitForLine([](const std::string& line) { return line.starts_with(R"({"_tag":"PermissionsChanged")"); });
    ASSERT_TRUE(changed);
    EXPECT_EQ(
        *changed,
        R"({"_tag":"PermissionsChanged","permissions":{"accessibility":"not-determined","microphone":"denied","system-audio":"unknown"}})");
    child->closeInput();
    EXPECT_EQ(child->waitForExit(), 0);

    // One change event in all, and the screen-capture pane was asked for.
    auto output = child->outputLines();
    EXPECT_EQ(
        std::count_if(output.begin(), output.end(),
                      [](const std::string& line) { return line.starts_with(R"({"_tag":"PermissionsChanged")"); }),
        1);
    std::ifstream traceFile(trace);
    std::string entry;
    std::vector<std::string> opened;
    // Each trace line is a JSON object. Only workspace.open entries are collected, and exactly the
    // one expected detail must appear.
    while (std::getline(traceFile, entry)) {
        auto parsed = nlohmann::json::parse(entry);
        if (parsed["kind"] == "workspace.open") {
            opened.push_back(parsed["detail"]);
        }
    }
    EXPECT_EQ(opened, std::vector<std::string>{
                          "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture"});
}

TEST(CaptureProgram, AnswersOrLogsUnreadableInputAndGoesOn) {
    auto child = startProgram();
    std::string padding(1 << 20, 'p');
    std::string binary;
    // Every byte value except the newline, so the binary text stays a single line.
    for (int byte = 0; byte < 256; ++byte) {
        if (byte != '\n') {
            binary.push_back(static_cast<char>(byte));
        }
    }
    // A Hello from an older protocol with 1 MiB of padding is still answered. The mismatch is only
    // logged.
    child->writeLine(R"({"_tag":"Hello","id":7,"protocol":4,"pad":")" + padding + R"("})");
    child->writeLine(padding);
    child->writeLine(binary);
    // The id 9223372036854775808 is 2^63, one past the largest int64. The command is dropped as
    // "bad id" and gets no reply.
    child->writeLine(R"({"_tag":"Hello","id":9223372036854775808,"protocol":5})");
    child->writeLine(R"({"_tag":"Shutdown","id":3})");
    // "systemAudio" is not the accepted spelling "system-audio", so this gets an InvalidCommand
    // reply instead of being dropped.
    child->writeLine(R"({"_tag":"RequestPermission","id":4,"kind":"systemAudio"})");
    child->writeLine(R"({"_tag":"Hello","id":8,"protocol":5})");

    EXPECT_EQ(replyTo(*child, 7)["result"]["body"]["_tag"], "Hello");
    EXPECT_EQ(replyTo(*child, 3)["result"]["reason"],
              nlohmann::json::parse(R"({"_tag":"InvalidCommand","detail":"unknown command Shutdown"})"));
    EXPECT_EQ(replyTo(*child, 4)["result"]["reason"]["_tag"], "InvalidCommand");
    EXPECT_EQ(replyTo(*child, 8)["result"]["body"]["_tag"], "Hello");
    child->closeInput();
    EXPECT_EQ(child->waitForExit(), 0);

    auto output = child->outputLines();
    // Exactly four replies, to ids 7, 3, 4 and 8. Every other line produced no output.
    EXPECT_EQ(output.size(), 4u);
    expectProtocolLines(output);
    auto errors = child->errorLines();
    std::size_t dropped = 0;
    for (const auto& line : errors) {
        dropped += line.starts_with("dropped a command that does not decode: ") ? 1 : 0;
    }
    // Five lines were logged as undecodable, among them the one with the out-of-range id.
    EXPECT_EQ(dropped, 5u) << child->errorText();
    EXPECT_NE(std::find(errors.begin(), errors.end(), "main speaks protocol 4, this helper speaks 5"), errors.end());
    EXPECT_NE(std::find(errors.begin(), errors.end(), "dropped a command that does not decode: bad id"), errors.end());
}

// The directory text as a JSON string whose NUL characters are written as
// \u0000, the way a host's encoder sends them.
std::string jsonText(const std::string& text) { return nlohmann::json(text).dump(); }

TEST(CaptureProgram, RefusesADirectoryTextThatHoldsANulCharacter) {
    test::TemporaryDirectory temporary;
    auto live = temporary / "live";
    auto child = startProgram();
    child->writeLine(startCapture(1, "s1", live));
    ASSERT_EQ(replyTo(*child, 1)["result"]["body"]["_tag"], "Started");
    ASSERT_TRUE(child->waitForFrameBytes(2 * 2 * (17 + 3200)));

    // The system calls would stop at the NUL and finalise the live lane file
    // as if it were a directory of its own.
    const std::string lane = (live / "mic.wav").string() + std::string(1, '\0');
    // Finalize with the live lane file's path plus a NUL as its directory must fail and leave the
    // live mic.wav in place.
    child->writeLine(R"({"_tag":"Finalize","id":2,"sessionId":"s0","directory":)" + jsonText(lane) + "}");
    EXPECT_EQ(replyTo(*child, 2)["result"]["reason"]["_tag"], "CaptureFailed");
    EXPECT_TRUE(std::filesystem::exists(live / "mic.wav"));

    child->writeLine(R"({"_tag":"StopCapture","id":3,"sessionId":"s1"})");
    ASSERT_EQ(replyTo(*child, 3)["result"]["body"]["_tag"], "Stopped");

    // Recording would go to ".../other" while the log named the whole text.
    const std::string hidden = (temporary / "other").string() + std::string(1, '\0') + "/../run";
    child->writeLine(R"({"_tag":"StartCapture","id":4,"sessionId":"s2","directory":)" + jsonText(hidden) +
                     R"(,"input":null,"systemAudio":true})");
    // A start whose directory text holds a NUL fails without creating the directory named by the
    // text before the NUL.
    EXPECT_EQ(replyTo(*child, 4)["result"]["reason"]["_tag"], "CaptureFailed");
    EXPECT_FALSE(std::filesystem::exists(temporary / "other"));
    child->writeLine(R"({"_tag":"Finalize","id":5,"sessionId":"s2","directory":)" + jsonText(hidden) + "}");
    EXPECT_EQ(replyTo(*child, 5)["result"]["reason"]["_tag"], "CaptureFailed");

    // The live session's directory finalises as usual.
    child->writeLine(R"({"_tag":"Finalize","id":6,"sessionId":"s1","directory":)" + jsonText(live.string()) + "}");
    // The live session is unaffected by the refused commands and finalises normally.
    EXPECT_EQ(replyTo(*child, 6)["result"]["body"]["_tag"], "Finalized");
    child->closeInput();
    EXPECT_EQ(child->waitForExit(), 0);
    expectProtocolLines(child->outputLines());
}

TEST(CaptureProgram, RecordsFromADeviceWhoseRateIsNotAWholeNumber) {
    test::TemporaryDirectory temporary;
    auto world = temporary / "world.json";
    // A single input device at 44100.5 Hz playing a tone, and no system audio.
    std::ofstream(world) << R"({"devices": [{"uid": "odd-mic", "name": "Odd Microphone", "sampleRate": 44100.5,
                                  "input": [{"channels": 1, "signal": {"type": "tone", "frequency": 440}}]}],
                                "defaultInput": "odd-mic"})";
    ChildOptions options;
    options.environment["KORVANE_SIM_WORLD"] = world.string();
    testsupport::ChildProcess child(testsupport::builtProgram("KorvaneAudio/KorvaneAudio"), options);

    auto session = temporary / "s";
    nlohmann::json command = {{"_tag", "StartCapture"},        {"id", 1},          {"sessionId", "s"},
                              {"directory", session.string()}, {"input", nullptr}, {"systemAudio", false}};
    child.writeLine(command.dump());
    const auto started = replyTo(child, 1)["result"];
    ASSERT_EQ(started["body"]["_tag"], "Started") << started.dump() << "\n" << child.errorText();
    // Half a second of both lanes at 16 kHz (the system lane is written as
    // zeros).
    ASSERT_TRUE(child.waitForFrameBytes(2 * 5 * (17 + 3200)));
    child.writeLine(R"({"_tag":"StopCapture","id":2,"sessionId":"s"})");
    ASSERT_EQ(replyTo(child, 2)["result"]["body"]["_tag"], "Stopped");
    auto mic = readLaneFile(session / "mic.wav");
    // 4800 samples is 0.3 s at 16 kHz. The program must convert the odd rate to 16 kHz and still
    // record sound, not silence.
    EXPECT_GE(mic.samples.size(), 4800u);
    EXPECT_NE(std::count(mic.samples.begin(), mic.samples.end(), 0), static_cast<long>(mic.samples.size()));
    child.closeInput();
    EXPECT_EQ(child.waitForExit(), 0);
}

}  // namespace
