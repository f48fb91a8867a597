/*
 * Runs the capture controller end to end through CaptureHarness on a simulated audio system.
 * Commands go in through run or handle. Replies, notices, logs, trace entries and files on disk
 * are then checked. The cases cover pause and resume, device changes and stalled callbacks rebuilt
 * with zero-filled gaps, outages that stop the session, permission and sleep, and refused or
 * overlapping commands. They also cover finalizing to one encoded file, and the order in which
 * notices and replies come out. Most tests end with expectIntactSession on the directory and the
 * reported sample count.
 */
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "CaptureHarness.hpp"
#include "KorvaneAudioKit/Session/Finalizer.hpp"
#include "KorvaneAudioKit/Session/Manifest.hpp"
#include "Platform/Dispatch/MainLoop.hpp"
#include "Platform/Media/AacFileWriter.hpp"
#include "Tests/KorvaneAudioKit/Session/SessionTestSupport.hpp"

namespace {

using namespace korvane;
using namespace korvane::test;
namespace fs = std::filesystem;
namespace event = platform::hal::event;
using std::chrono::milliseconds;

class CaptureControllerTest : public CaptureHarness {
protected:
    // Sends Stop and returns the reported sample count. A reply of any other kind fails the test
    // and returns 0.
    std::uint64_t stop(const std::string& id) {
        auto result = run(CaptureCommand::Stop{SessionID(id)});
        const auto* stopped = replyAs<CaptureReply::Stopped>(result);
        EXPECT_NE(stopped, nullptr) << tagOf(result);
        return stopped ? stopped->samples : 0;
    }

    // Both lanes' frames end exactly at `samples`.
    void expectLanesAt(std::uint64_t samples) {
        // Coverage is how far each lane's sent frames reach.
        EXPECT_EQ(coverage(Lane::mic), samples);
        EXPECT_EQ(coverage(Lane::system), samples);
    }

    // Runs the main loop for a while so asynchronous work such as callbacks, watchdog ticks and
    // notices can proceed.
    void pump(milliseconds duration) { platform::MainLoop::runFor(duration); }
};

TEST_F(CaptureControllerTest, PauseAndResumeKeepTheLanesAlignedAndReportTheirLength) {
    load(world({microphone("usb", "USB Mic")}));
    makeController();
    const auto dir = tmp / "s1";

    // A start answers with the 16 kHz rate and both lanes ok, and logs the directory.
    auto started = start("s1", dir);
    const auto* reply = replyAs<CaptureReply::Started>(started);
    ASSERT_NE(reply, nullptr) << tagOf(started);
    EXPECT_EQ(reply->sampleRate, 16000);
    EXPECT_EQ(reply->lanes, (std::vector<LaneReport>{{Lane::mic, LaneHealth::ok}, {Lane::system, LaneHealth::ok}}));
    EXPECT_TRUE(logged("session s1 capturing into " + dir.string()));
    // 6400 samples are 0.4 s of audio.
    ASSERT_TRUE(waitForSamples(6400));

    auto paused = run(CaptureCommand::Pause{SessionID("s1")});
    ASSERT_NE(replyAs<CaptureReply::Paused>(paused), nullptr);
    const auto atPause = replyAs<CaptureReply::Paused>(paused)->samples;
    expectLanesAt(atPause);
    // Pausing again answers again and changes nothing; no audio while paused.
    pump(milliseconds(300));
    auto again = run(CaptureCommand::Pause{SessionID("s1")});
    ASSERT_NE(replyAs<CaptureReply::Paused>(again), nullptr);
    EXPECT_EQ(replyAs<CaptureReply::Paused>(again)->samples, atPause);
    expectLanesAt(atPause);

    auto resumed = run(CaptureCommand::Resume{SessionID("s1")});
    ASSERT_NE(replyAs<CaptureReply::Resumed>(resumed), nullptr);
    // The resume reports the length at the pause. A second resume reports the length grown since.
    EXPECT_EQ(replyAs<CaptureReply::Resumed>(resumed)->samples, atPause);
    ASSERT_TRUE(waitForSamples(atPause + 6400));
    auto resumedAgain = run(CaptureCommand::Resume{SessionID("s1")});
    ASSERT_NE(replyAs<CaptureReply::Resumed>(resumedAgain), nullptr);
    EXPECT_GE(replyAs<CaptureReply::Resumed>(resumedAgain)->samples, atPause + 6400);

    const auto before = events.size();
    const auto samples = stop("s1");
    // "CaptureStopped" goes out before the reply it belongs to.
    const auto stoppedAt = eventIndex("notice:CaptureStopped", before);
    ASSERT_GE(stoppedAt, 0);
    EXPECT_LT(stoppedAt, eventIndex("reply:Stopped", before));
    const auto stoppedNotices = noticesOf<CaptureNotice::Stopped>();
    ASSERT_EQ(stoppedNotices.size(), 1u);
    EXPECT_EQ(stoppedNotices[0], (CaptureNotice::Stopped{SessionID("s1"), StopReason::requested, samples}));
    EXPECT_TRUE(logged("session s1 stopped (requested) at " + std::to_string(samples) + " samples"));
    EXPECT_TRUE(noticesOf<CaptureNotice::DeviceChanged>().empty());

    // Pause and resume leave two segments joined at the pause sample, with no gap between them.
    const auto manifest = Manifest::read(dir);
    ASSERT_EQ(manifest.segments.size(), 2u);
    EXPECT_EQ(manifest.segments[0].endSample, atPause);
    EXPECT_EQ(manifest.segments[0].endedBy, Manifest::SegmentEnd::paused);
    EXPECT_EQ(manifest.segments[1].startSample, atPause);
    EXPECT_EQ(manifest.stopReason, StopReason::requested);
    expectIntactSession(dir, samples);
}

TEST_F(CaptureControllerTest, ADeviceChangeFillsTheTimeAwayWithZerosInBothLanes) {
    load(world({microphone("usb", "USB Mic"), microphone("desk", "Desk Mic")}));
    makeController();
    const auto dir = tmp / "s1";
    ASSERT_NE(replyAs<CaptureReply::Started>(start("s1", dir, "usb")), nullptr);
    ASSERT_TRUE(waitForSamples(3200));

    // The USB microphone goes quiet for a while, then the host switches.
    sim().apply(event::StallCallbacks{"usb", std::nullopt});
    pump(milliseconds(600));
    auto selected = run(CaptureCommand::SelectInput{std::string("desk")});
    const auto* inputs = replyAs<CaptureReply::Inputs>(selected);
    ASSERT_NE(inputs, nullptr);
    EXPECT_EQ(inputs->inputs.inUse, "desk");
    EXPECT_TRUE(logged("the input to record changed, rebuilding"));

    ASSERT_TRUE(waitFor([&] { return !noticesOf<CaptureNotice::DeviceChanged>().empty(); }));
    const auto changed = noticesOf<CaptureNotice::DeviceChanged>()[0];
    EXPECT_EQ(changed.sessionId, SessionID("s1"));
    EXPECT_EQ(changed.inputDevice, "Desk Mic");
    EXPECT_GE(changed.gapSamples, 9000u);  // at least the 0.6 s the test waited
    // The gap is bounded above by five seconds so a runaway count fails.
    EXPECT_LT(changed.gapSamples, 16000u * 5);
    ASSERT_TRUE(waitForSamples(coverage(Lane::mic) + 8000));

    const auto samples = stop("s1");
    const auto manifest = Manifest::read(dir);
    ASSERT_EQ(manifest.segments.size(), 2u);
    EXPECT_EQ(manifest.segments[0].endedBy, Manifest::SegmentEnd::deviceChanged);
    const auto gapStart = *manifest.segments[0].endSample;
    // The new segment begins exactly one gap after the old segment ended, and those samples must
    // be zero in both lanes.
    EXPECT_EQ(manifest.segments[1].startSample, gapStart + changed.gapSamples);
    for (Lane lane : allLanes) {
        const auto file = lanePayload(dir / Manifest::file(lane));
        ASSERT_GE(file.size(), gapStart + changed.gapSamples);
        EXPECT_TRUE(std::all_of(file.begin() + static_cast<std::ptrdiff_t>(gapStart),
                                file.begin() + static_cast<std::ptrdiff_t>(gapStart + changed.gapSamples),
                                [](std::int16_t s) { return s == 0; }))
            << name(lane) << " lane is not silent while the device was away";
    }
    expectIntactSession(dir, samples);
}

TEST_F(CaptureControllerTest, ThreeSecondsOfDigitalSilenceTurnTheLaneSilentAndSoundBackOk) {
    load(world({microphone("usb", "USB Mic")}));
    makeController();
    const auto dir = tmp / "s1";
    ASSERT_NE(replyAs<CaptureReply::Started>(start("s1", dir)), nullptr);
    ASSERT_TRUE(waitForSamples(1600));

    // Replacing the usb signal with silence must turn the mic lane silent. The wait is eight
    // seconds because the threshold is three.
    sim().apply(event::SetSignal{"usb", 0, {platform::hal::SignalDescription::silence()}});
    ASSERT_TRUE(waitFor([&] { return !noticesOf<CaptureNotice::LaneStatus>().empty(); }, milliseconds(8000)));
    EXPECT_EQ(noticesOf<CaptureNotice::LaneStatus>()[0],
              (CaptureNotice::LaneStatus{SessionID("s1"), Lane::mic, LaneHealth::silent}));
    // The silent status also reaches the manifest on disk.
    EXPECT_EQ(Manifest::read(dir).lanes[0].status, LaneHealth::silent);

    // Clicks on the mic bring the lane back to ok through a second notice.
    sim().apply(event::SetSignal{"usb", 0, {clicks()}});
    ASSERT_TRUE(waitFor([&] { return noticesOf<CaptureNotice::LaneStatus>().size() == 2; }));
    EXPECT_EQ(noticesOf<CaptureNotice::LaneStatus>()[1].status, LaneHealth::ok);
    ASSERT_TRUE(waitForSamples(coverage(Lane::mic) + 4000));

    expectIntactSession(dir, stop("s1"), Clicks::micWithinSystem);
}

TEST_F(CaptureControllerTest, CallbacksThatStopForTooLongRebuildTheDevice) {
    load(world({microphone("usb", "USB Mic")}));
    auto timing = fastTiming();
    // A 300 ms stall limit makes a one-second stall of every device, with no device named, trigger
    // a rebuild.
    timing.stallLimit = milliseconds(300);
    makeController(timing);
    const auto dir = tmp / "s1";
    ASSERT_NE(replyAs<CaptureReply::Started>(start("s1", dir)), nullptr);
    ASSERT_TRUE(waitForSamples(3200));

    sim().apply(event::StallCallbacks{std::nullopt, 1.0});
    // The gap holds most of the second the callbacks stood still.
    auto bigGap = [&] {
        for (const auto& changed : noticesOf<CaptureNotice::DeviceChanged>()) {
            if (changed.gapSamples >= 8000) {
                return std::optional(changed);
            }
        }
        return std::optional<CaptureNotice::DeviceChanged>();
    };
    ASSERT_TRUE(waitFor([&] { return bigGap().has_value(); }));
    EXPECT_TRUE(logged("the capture device stopped calling, rebuilding"));
    // At least two aggregate creations show the device was rebuilt.
    EXPECT_GE(testsupport::traceOf("aggregate.create").size(), 2u);
    EXPECT_EQ(bigGap()->inputDevice, "USB Mic");
    // The gap stays under three seconds.
    EXPECT_LT(bigGap()->gapSamples, 16000u * 3);
    ASSERT_TRUE(waitForSamples(coverage(Lane::mic) + 4000));

    expectIntactSession(dir, stop("s1"));
}

TEST_F(CaptureControllerTest, ADeviceThatCannotBeRebuiltStopsTheSessionAfterTheOutageLimit) {
    load(world({microphone("usb", "USB Mic")}));
    makeController();
    const auto dir = tmp / "s1";
    // The fourth argument turns system audio off, so removing the only microphone leaves nothing
    // to record and every rebuild fails.
    ASSERT_NE(replyAs<CaptureReply::Started>(start("s1", dir, std::nullopt, false)), nullptr);
    ASSERT_TRUE(waitForSamples(3200));

    const auto unplugged = std::chrono::steady_clock::now();
    sim().apply(event::RemoveDevice{"usb"});
    ASSERT_TRUE(waitFor([&] { return !noticesOf<CaptureNotice::Stopped>().empty(); }));
    const auto lost = std::chrono::steady_clock::now() - unplugged;
    const auto stopped = noticesOf<CaptureNotice::Stopped>()[0];
    EXPECT_EQ(stopped.reason, StopReason::deviceLost);
    // The session is not given up at once: at least 500 ms pass between the unplug and the stop.
    EXPECT_GE(lost, milliseconds(500));

    const auto lines = logs();
    const auto failures = std::count(lines.begin(), lines.end(),
                                     "could not rebuild the capture device: there is no input device and no system "
                                     "audio tap");
    EXPECT_GE(failures, 3) << "the watchdog retries while the outage lasts";
    EXPECT_EQ(Manifest::read(dir).stopReason, StopReason::deviceLost);
    expectIntactSession(dir, stopped.samples, Clicks::unchecked);
}

TEST_F(CaptureControllerTest, RevokedMicrophonePermissionStopsTheSession) {
    load(world({microphone("usb", "USB Mic")}));
    makeController();
    const auto dir = tmp / "s1";
    ASSERT_NE(replyAs<CaptureReply::Started>(start("s1", dir)), nullptr);
    ASSERT_TRUE(waitForSamples(3200));

    // Denying the microphone during capture stops the session as permissionRevoked.
    sim().apply(event::SetMicrophonePermission{platform::hal::AuthorizationStatus::denied});
    ASSERT_TRUE(waitFor([&] { return !noticesOf<CaptureNotice::Stopped>().empty(); }));
    const auto stopped = noticesOf<CaptureNotice::Stopped>()[0];
    EXPECT_EQ(stopped.reason, StopReason::permissionRevoked);
    expectIntactSession(dir, stopped.samples);
}

TEST_F(CaptureControllerTest, WithoutMicrophonePermissionOnlySystemAudioIsRecorded) {
    auto denied = world({microphone("usb", "USB Mic")});
    denied.permissions.microphone = platform::hal::AuthorizationStatus::denied;
    load(denied);
    makeController();
    const auto dir = tmp / "s1";
    auto started = start("s1", dir, "usb");
    ASSERT_NE(replyAs<CaptureReply::Started>(started), nullptr) << tagOf(started);
    // Without permission the mic lane starts as failed while system audio records.
    EXPECT_EQ(replyAs<CaptureReply::Started>(started)->lanes,
              (std::vector<LaneReport>{{Lane::mic, LaneHealth::failed}, {Lane::system, LaneHealth::ok}}));
    ASSERT_TRUE(waitForSamples(8000));
    // With a failed mic lane, the 300 ms pump must produce no Stopped notice.
    pump(milliseconds(300));  // the watchdog does not stop a session without microphone
    EXPECT_TRUE(noticesOf<CaptureNotice::Stopped>().empty());

    const auto samples = stop("s1");
    const auto mic = lanePayload(dir / "mic.wav");
    // The mic file still exists and holds only zeros.
    EXPECT_TRUE(std::all_of(mic.begin(), mic.end(), [](std::int16_t s) { return s == 0; }));
    expectIntactSession(dir, samples, Clicks::micWithinSystem);
}

TEST_F(CaptureControllerTest, SystemSleepStopsTheSessionBeforeSleepIsAllowed) {
    load(world({microphone("usb", "USB Mic")}));
    makeController();
    const auto dir = tmp / "s1";
    ASSERT_NE(replyAs<CaptureReply::Started>(start("s1", dir)), nullptr);
    ASSERT_TRUE(waitForSamples(3200));

    sim().apply(event::Sleep{});
    // Waiting for the asleep trace means the whole sleep sequence has run.
    ASSERT_TRUE(waitFor([&] { return !testsupport::traceOf("power.asleep").empty(); }));
    ASSERT_EQ(noticesOf<CaptureNotice::Stopped>().size(), 1u);
    const auto stopped = noticesOf<CaptureNotice::Stopped>()[0];
    EXPECT_EQ(stopped.reason, StopReason::systemSuspended);

    std::vector<std::string> order;
    for (const auto& entry : sim().trace()) {
        // A trace entry of kind "note" is recorded by its detail text; the power entries are
        // recorded by their kind. The expected order is the stop notice, then permission to sleep,
        // then sleep.
        if (entry.detail == "notice CaptureStopped" || entry.kind == "power.allow" || entry.kind == "power.asleep") {
            order.push_back(entry.kind == "note" ? entry.detail : entry.kind);
        }
    }
    EXPECT_EQ(order, (std::vector<std::string>{"notice CaptureStopped", "power.allow", "power.asleep"}));
    expectIntactSession(dir, stopped.samples);
}

TEST_F(CaptureControllerTest, CommandsForNoOrAnotherSessionAreRefused) {
    load(world({microphone("usb", "USB Mic")}));
    makeController();

    struct Case {
        const char* name;
        CaptureCommand::Value command;
    };
    const Case refused[] = {
        {"pause", CaptureCommand::Pause{SessionID("other")}},
        {"resume", CaptureCommand::Resume{SessionID("other")}},
        {"stop", CaptureCommand::Stop{SessionID("other")}},
    };
    // Pause, resume and stop for an unknown id must fail as NotCapturing and name that id, both
    // before any session and while s1 runs.
    auto expectNotCapturing = [&] {
        for (const auto& c : refused) {
            SCOPED_TRACE(c.name);
            auto result = run(c.command);
            const auto* failure = failureAs<CaptureFailure::NotCapturing>(result);
            ASSERT_NE(failure, nullptr) << tagOf(result);
            EXPECT_EQ(failure->sessionId, SessionID("other"));
        }
    };
    expectNotCapturing();

    const auto dir = tmp / "s1";
    auto first = start("s1", dir);
    ASSERT_NE(replyAs<CaptureReply::Started>(first), nullptr);
    expectNotCapturing();

    // The same id again: the same answer, no second session.
    auto second = start("s1", dir);
    ASSERT_NE(replyAs<CaptureReply::Started>(second), nullptr);
    EXPECT_EQ(replyAs<CaptureReply::Started>(second)->lanes, replyAs<CaptureReply::Started>(first)->lanes);
    const auto allLogs = logs();
    // Only one "capturing" log line shows the repeated start made no second session.
    EXPECT_EQ(std::count_if(allLogs.begin(), allLogs.end(),
                            [](const std::string& line) { return line.starts_with("session s1 capturing"); }),
              1);

    // A different id while s1 runs is Busy and names s1. It creates neither a directory nor a
    // second aggregate.
    auto busy = start("s2", tmp / "s2");
    const auto* failure = failureAs<CaptureFailure::Busy>(busy);
    ASSERT_NE(failure, nullptr) << tagOf(busy);
    EXPECT_EQ(failure->sessionId, SessionID("s1"));
    EXPECT_FALSE(fs::exists(tmp / "s2"));
    EXPECT_EQ(testsupport::traceOf("aggregate.create").size(), 1u);

    ASSERT_TRUE(waitForSamples(4800));
    expectIntactSession(dir, stop("s1"));
}

TEST_F(CaptureControllerTest, FinalizeRefusesTheRunningSessionByIdAndByDirectory) {
    load(world({microphone("usb", "USB Mic")}));
    makeController();
    const auto earlier = tmp / "s1";
    ASSERT_NE(replyAs<CaptureReply::Started>(start("s1", earlier)), nullptr);
    ASSERT_TRUE(waitForSamples(4800));
    const auto earlierSamples = stop("s1");

    const auto running = tmp / "s2";
    // The earlier session's frames are dropped so coverage counts only s2.
    forgetFrames();
    ASSERT_NE(replyAs<CaptureReply::Started>(start("s2", running)), nullptr);
    ASSERT_TRUE(waitForSamples(4800));

    // Finalizing the running session by its own id is refused with a detail naming the id.
    auto byId = run(CaptureCommand::Finalize{SessionID("s2"), running.string()});
    ASSERT_NE(failureAs<CaptureFailure::CaptureFailed>(byId), nullptr);
    EXPECT_EQ(failureAs<CaptureFailure::CaptureFailed>(byId)->detail, "session s2 is still capturing");

    // Another id naming the running session's directory, spelt differently.
    const auto spelt = (tmp / "." / "s2").string() + "/";
    auto byDirectory = run(CaptureCommand::Finalize{SessionID("s9"), spelt});
    ASSERT_NE(failureAs<CaptureFailure::CaptureFailed>(byDirectory), nullptr) << tagOf(byDirectory);
    EXPECT_EQ(failureAs<CaptureFailure::CaptureFailed>(byDirectory)->detail,
              "directory " + spelt + " is still capturing");
    // A symlink to the running directory is refused as well, and the lane files stay in place.
    fs::create_directory_symlink(running, tmp / "link");
    auto byLink = run(CaptureCommand::Finalize{SessionID("s9"), (tmp / "link").string()});
    ASSERT_NE(failureAs<CaptureFailure::CaptureFailed>(byLink), nullptr) << tagOf(byLink);
    EXPECT_TRUE(fs::exists(running / "mic.wav"));

    // An earlier session finalises while the new one records; a start into
    // its directory meanwhile is refused.
    auto replies = std::make_shared<std::vector<CaptureResult>>();
    // handle is called directly so the reply can arrive later, through the callback.
    controller->handle(CaptureCommand{CaptureCommand::Finalize{SessionID("s1"), earlier.string()}},
                       [replies](CaptureResult result) { replies->push_back(std::move(result)); });
    EXPECT_TRUE(replies->empty()) << "finalising answers later";
    // Stopping s2 still answers at once while s1 is finalizing.
    auto intoFinalizing = run(CaptureCommand::Stop{SessionID("s2")});
    ASSERT_NE(replyAs<CaptureReply::Stopped>(intoFinalizing), nullptr);
    const auto runningSamples = replyAs<CaptureReply::Stopped>(intoFinalizing)->samples;
    // A start into the directory being finalized is refused with a detail naming the directory.
    auto startInto = start("s3", earlier);
    ASSERT_NE(failureAs<CaptureFailure::CaptureFailed>(startInto), nullptr) << tagOf(startInto);
    EXPECT_EQ(failureAs<CaptureFailure::CaptureFailed>(startInto)->detail,
              "directory " + earlier.string() + " is being finalized");

    ASSERT_TRUE(waitFor([&] { return !replies->empty(); }, milliseconds(20000)));
    const auto* finalized = replyAs<CaptureReply::Finalized>(replies->front());
    ASSERT_NE(finalized, nullptr) << tagOf(replies->front());
    EXPECT_EQ(finalized->file, std::string(Finalizer::fileName));
    // The finalized length may differ from the recorded one by up to the finalizer's tolerance.
    EXPECT_NEAR(static_cast<double>(finalized->samples), static_cast<double>(earlierSamples),
                static_cast<double>(Finalizer::lengthTolerance));
    EXPECT_TRUE(fs::exists(earlier / "recording.m4a"));
    // After finalizing, the encoded file exists and the lane file is gone.
    EXPECT_FALSE(fs::exists(earlier / "mic.wav"));

    expectIntactSession(running, runningSamples);
}

TEST_F(CaptureControllerTest, FinalizeLogsWhenNoRoomSentItsPiecesBackToOnePass) {
    load(world({microphone("usb", "USB Mic")}));
    makeController();
    const auto dir = tmp / "s5";
    fs::create_directories(dir);
    // Six seconds of a 440 Hz tone with amplitude 9000 at 16 kHz make 96000 samples, written to
    // both lane files.
    std::vector<std::int16_t> lane(96000);
    for (std::size_t i = 0; i < lane.size(); ++i) {
        lane[i] = static_cast<std::int16_t>(9000 * std::sin(2 * M_PI * 440 * static_cast<double>(i) / 16000));
    }
    writeLane(dir / "mic.wav", lane);
    writeLane(dir / "system.wav", lane);
    // One write of the recording's pieces is refused. The finalizer then encodes in one pass and
    // logs that.
    korvane::test::PiecesWithoutRoom noRoom;

    auto result = runUntilAnswered(CaptureCommand::Finalize{SessionID("s5"), dir.string()}, milliseconds(20000));
    const auto* finalized = replyAs<CaptureReply::Finalized>(result);
    ASSERT_NE(finalized, nullptr) << tagOf(result);
    EXPECT_EQ(finalized->samples, 96000u);
    EXPECT_EQ(noRoom.refusedWrites(), 1);
    EXPECT_TRUE(logged("session s5: no room in " + dir.string() +
                       " for the pieces of its recording, encoded again in one pass"));
}

TEST_F(CaptureControllerTest, NoticesOfTheAudioPathFollowTheReplyOfTheirCommand) {
    auto lonely = microphone("lonely", "Lonely Mic");
    lonely.aggregatable = false;  // joins no aggregate: its lane fails
    load(world({microphone("usb", "USB Mic"), lonely}));
    makeController();
    const auto dir = tmp / "s1";
    ASSERT_NE(replyAs<CaptureReply::Started>(start("s1", dir)), nullptr);
    ASSERT_TRUE(waitForSamples(3200));

    const auto before = events.size();
    auto selected = run(CaptureCommand::SelectInput{std::string("lonely")});
    ASSERT_NE(replyAs<CaptureReply::Inputs>(selected), nullptr);
    // The lonely mic cannot join an aggregate, so no input is reported in use.
    EXPECT_EQ(replyAs<CaptureReply::Inputs>(selected)->inputs.inUse, std::nullopt);
    ASSERT_TRUE(waitFor([&] { return !noticesOf<CaptureNotice::LaneStatus>().empty(); }));

    const auto reply = eventIndex("reply:Inputs", before);
    ASSERT_GE(reply, 0);
    EXPECT_LT(eventIndex("notice:InputsChanged", before), reply) << "the controller's own notice comes first";
    EXPECT_GT(eventIndex("notice:LaneStatus", before), reply) << "the audio path's notice comes after";
    // The mic lane's notice reports failed for s1.
    EXPECT_EQ(noticesOf<CaptureNotice::LaneStatus>()[0],
              (CaptureNotice::LaneStatus{SessionID("s1"), Lane::mic, LaneHealth::failed}));

    ASSERT_TRUE(waitForSamples(coverage(Lane::system) + 3200));
    expectIntactSession(dir, stop("s1"), Clicks::micWithinSystem);
}

}  // namespace

namespace {

TEST_F(CaptureControllerTest, AFailedStartLeavesNoSessionAndNoDevice) {
    struct Case {
        const char* name;
        bool microphone;
        bool systemAudio;
        std::optional<platform::hal::OSStatus> startFault;
        bool directoryBlocked;
        std::string detailPrefix;
        // The session files were made: their manifest says why it stopped.
        bool filesMade;
    };
    // Three ways to fail: no device and no system audio, a fault injected into AudioDeviceStart,
    // and a directory under a plain file. Only the device fault happens after the session files
    // exist.
    const Case cases[] = {
        {"nothing to record", false, false, std::nullopt, false, "there is no input device and no system audio tap",
         false},
        {"the device does not start", true, true, platform::hal::kAudioHardwareIllegalOperationError, false,
         "starting the aggregate device failed with ", true},
        {"the directory cannot be made", true, true, std::nullopt, true, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The world has one microphone or none.
        auto w =
            world(c.microphone ? std::vector{microphone("usb", "USB Mic")} : std::vector<hal::DeviceDescription>{});
        if (c.startFault) {
            w.faults.calls["AudioDeviceStart"] = *c.startFault;
        }
        load(w);
        makeController();
        auto dir = tmp / c.name / "session";
        // The parent becomes a regular file, so the session directory cannot be created beneath
        // it.
        if (c.directoryBlocked) {
            fs::create_directories(dir.parent_path());
            std::ofstream(dir.parent_path() / "file") << "x";
            dir = dir.parent_path() / "file" / "session";
        }

        auto result = start("s1", dir, std::nullopt, c.systemAudio);
        const auto* failed = failureAs<CaptureFailure::CaptureFailed>(result);
        ASSERT_NE(failed, nullptr) << tagOf(result);
        EXPECT_TRUE(failed->detail.starts_with(c.detailPrefix)) << failed->detail;
        EXPECT_FALSE(failed->detail.empty());
        // No aggregate or tap survives the failure, and a later Pause finds no session.
        EXPECT_EQ(sim().census().aggregates, 0u);
        EXPECT_EQ(sim().census().taps, 0u);
        EXPECT_NE(failureAs<CaptureFailure::NotCapturing>(run(CaptureCommand::Pause{SessionID("s1")})), nullptr);
        // When files were made, the manifest records a stop with deviceLost. Otherwise no
        // directory is left behind, except in the blocked case, where the path cannot exist.
        if (c.filesMade) {
            const auto manifest = Manifest::read(dir);
            EXPECT_EQ(manifest.status, Manifest::Status::stopped);
            EXPECT_EQ(manifest.stopReason, StopReason::deviceLost);
        } else if (!c.directoryBlocked) {
            EXPECT_FALSE(fs::exists(dir));
        }
        // The controller is dropped before the next case loads a new world.
        controller.reset();
    }
}

TEST_F(CaptureControllerTest, AnInputChangeWhilePausedRebuildsWithoutStarting) {
    load(world({microphone("usb", "USB Mic")}));
    makeController();
    const auto dir = tmp / "s1";
    ASSERT_NE(replyAs<CaptureReply::Started>(start("s1", dir)), nullptr);
    ASSERT_TRUE(waitForSamples(3200));
    ASSERT_NE(replyAs<CaptureReply::Paused>(run(CaptureCommand::Pause{SessionID("s1")})), nullptr);

    // The microphone goes while paused: the device is rebuilt for system
    // audio only, and not started before the resume.
    sim().apply(event::RemoveDevice{"usb"});
    ASSERT_TRUE(waitFor([&] { return logged("the input to record changed, rebuilding"); }));
    // The rebuild while paused leaves no IO proc running.
    EXPECT_EQ(sim().census().runningIOProcs, 0u);

    auto resumed = run(CaptureCommand::Resume{SessionID("s1")});
    ASSERT_NE(replyAs<CaptureReply::Resumed>(resumed), nullptr);
    ASSERT_TRUE(waitFor([&] { return !noticesOf<CaptureNotice::LaneStatus>().empty(); }));
    // After the resume, the mic lane reports failed because only system audio remains.
    EXPECT_EQ(noticesOf<CaptureNotice::LaneStatus>()[0].status, LaneHealth::failed);
    EXPECT_TRUE(noticesOf<CaptureNotice::DeviceChanged>().empty()) << "a resume leaves no gap";
    ASSERT_TRUE(waitForSamples(coverage(Lane::system) + 3200));
    expectIntactSession(dir, stop("s1"), Clicks::micWithinSystem);
}

}  // namespace

namespace {

TEST_F(CaptureControllerTest, AResumeWithTheDeviceGoneRebuildsAndGivesUpAfterTheOutageLimit) {
    load(world({microphone("usb", "USB Mic")}));
    makeController();
    const auto dir = tmp / "s1";
    // Without system audio, losing the mic while paused leaves a device that cannot be rebuilt.
    ASSERT_NE(replyAs<CaptureReply::Started>(start("s1", dir, std::nullopt, false)), nullptr);
    ASSERT_TRUE(waitForSamples(3200));
    ASSERT_NE(replyAs<CaptureReply::Paused>(run(CaptureCommand::Pause{SessionID("s1")})), nullptr);

    sim().apply(event::RemoveDevice{"usb"});
    ASSERT_TRUE(waitFor([&] { return logged("the input to record changed, rebuilding"); }));
    pump(milliseconds(300));
    EXPECT_TRUE(noticesOf<CaptureNotice::Stopped>().empty()) << "the watchdog leaves a paused session alone";

    ASSERT_NE(replyAs<CaptureReply::Resumed>(run(CaptureCommand::Resume{SessionID("s1")})), nullptr);
    // The resume is still answered with Resumed. Its start failure is logged and leads to rebuilds
    // until the outage limit stops the session as deviceLost.
    EXPECT_TRUE(logged("resume could not start the device, rebuilding: the device is gone"));
    ASSERT_TRUE(waitFor([&] { return !noticesOf<CaptureNotice::Stopped>().empty(); }));
    const auto stopped = noticesOf<CaptureNotice::Stopped>()[0];
    EXPECT_EQ(stopped.reason, StopReason::deviceLost);
    expectIntactSession(dir, stopped.samples, Clicks::unchecked);
}

}  // namespace
