/*
 * Tests ActiveCapture, the per-session audio path, in three parts: how a RunStart turns the lanes'
 * end and a host time into a run's origin, how downmix averages a lane's buffers, and how io
 * callbacks built by hand reach SessionFiles in a temporary directory. The fixture wires the
 * capture's send, notice and log callbacks into vectors and a send counter. The tests then check
 * file lengths, manifest segments and the order of notices after sequences of beginRun, io, endRun
 * and stop.
 */
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "KorvaneAudioKit/CaptureController/ActiveCapture.hpp"
#include "KorvaneAudioKit/Session/Manifest.hpp"
#include "KorvaneAudioKit/Session/SessionFiles.hpp"
#include "Platform/HAL/AudioHardware.hpp"
#include "Tests/KorvaneAudioKit/Session/SessionTestSupport.hpp"
#include "Tests/Support/Media/MediaFixtures.hpp"

namespace {

using namespace korvane;
namespace hal = platform::hal;

// ---- run origins ----

struct OriginCase {
    const char* name;
    RunStart start;
    // The number of samples the lanes already hold when the run begins.
    std::uint64_t lanesEnd;
    // The host time of the run's first buffer, in seconds.
    double hostSeconds;
    std::uint64_t expected;
};

TEST(RunStartTests, OriginFollowsTheKindOfRun) {
    // The earlier anchor has origin 10000 at host second 100.
    const RunAnchor previous{10'000, 100.0};
    // For a device change, the origin is the anchor's origin plus the whole samples of elapsed
    // host time at 16 kHz, but never less than the lanes' end. At 101.5 s that is 10000 + 1.5 *
    // 16000 = 34000, which is above 20000. At 101.0 s it is 26000, below 40000, so the lanes' end
    // wins. A host time of 50 s counts as zero elapsed, which gives 10000. In the last case 1 s
    // plus just under one sample truncates to 16000.
    const OriginCase cases[] = {
        {"first starts at zero", RunStart::first(), 5'000, 200.0, 0},
        {"resumed starts at the lanes' end", RunStart::resumed(), 5'000, 200.0, 5'000},
        // 3 s after an anchor at 0, with 40 000 samples delivered: 8000 missing.
        {"device change leaves the time away", RunStart::deviceChanged({0, 100.0}), 40'000, 103.0, 48'000},
        {"device change measures from the previous origin", RunStart::deviceChanged(previous), 20'000, 101.5, 34'000},
        {"host clock behind the samples gives the lanes' end", RunStart::deviceChanged(previous), 40'000, 101.0,
         40'000},
        {"a clock that went back counts as no time", RunStart::deviceChanged(previous), 9'000, 50.0, 10'000},
        {"elapsed time is truncated", RunStart::deviceChanged({0, 0.0}), 0, 0.99999 / 16000 + 1.0, 16'000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.start.origin(c.lanesEnd, c.hostSeconds), c.expected);
    }
}

TEST(RunStartTests, AHugeGapSaturatesInsteadOfWrapping) {
    // The anchor sits five below the largest uint64 and the elapsed time is 1e30 seconds, so the
    // sum must clamp at the maximum instead of wrapping.
    auto start = RunStart::deviceChanged({std::numeric_limits<std::uint64_t>::max() - 5, 0.0});
    EXPECT_EQ(start.origin(0, 1e30), std::numeric_limits<std::uint64_t>::max());
}

// ---- downmix ----

struct DownmixCase {
    const char* name;
    std::vector<std::vector<float>> data;  // interleaved samples per buffer
    std::vector<std::uint32_t> channels;
    // A false entry gives the buffer a null data pointer while its channel count and byte size
    // stay.
    std::vector<bool> hasData;
    // The buffers of the list that belong to the lane, as a half-open index range.
    BufferRange range;
    std::vector<float> mix;
    // What downmix must return: true when every mixed sample is exactly zero, which also holds for
    // an empty mix.
    bool allZero;
};

TEST(DownmixTests, AveragesEveryChannelOfTheLanesBuffers) {
    // The divisor is the sum of channels in the range, counting buffers without data. That is why
    // {1, 1} over a null second buffer gives 1 / 2 = 0.5. The frame count follows the longest
    // buffer: with buffers of three frames and one frame, the first frame is (1 + 1) / 2 = 1 and
    // the other frames are 1 / 2. A range running past the list reads only the buffers that exist.
    const DownmixCase cases[] = {
        {"mono passes through", {{0.5f, -0.25f}}, {1}, {true}, {0, 1}, {0.5f, -0.25f}, false},
        {"interleaved stereo is averaged", {{1.0f, 0.0f, 0.5f, 0.5f}}, {2}, {true}, {0, 1}, {0.5f, 0.5f}, false},
        {"two mono buffers are averaged",
         {{1.0f, 1.0f}, {0.0f, -1.0f}},
         {1, 1},
         {true, true},
         {0, 2},
         {0.5f, 0.0f},
         false},
        {"a buffer without data still counts its channels",
         {{1.0f, 1.0f}, {9.0f, 9.0f}},
         {1, 1},
         {true, false},
         {0, 2},
         {0.5f, 0.5f},
         false},
        {"a shorter buffer adds only what it holds",
         {{1.0f, 1.0f, 1.0f}, {1.0f}},
         {1, 1},
         {true, true},
         {0, 2},
         {1.0f, 0.5f, 0.5f},
         false},
        {"only the lane's range is read", {{9.0f}, {0.25f}}, {1, 1}, {true, true}, {1, 2}, {0.25f}, false},
        {"a range beyond the list is clamped", {{0.0f}, {0.25f}}, {1, 1}, {true, true}, {1, 7}, {0.25f}, false},
        {"exact zeros keep the flag", {{0.0f, -0.0f}}, {1}, {true}, {0, 1}, {0.0f, 0.0f}, true},
        {"zero channels give nothing", {{1.0f, 1.0f}}, {0}, {true}, {0, 1}, {}, true},
        {"an empty range gives nothing", {{1.0f}}, {1}, {true}, {1, 1}, {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The case data is copied because AudioBuffer takes a non-const pointer to the samples.
        auto data = c.data;
        hal::AudioBufferList list;
        for (std::size_t i = 0; i < data.size(); ++i) {
            // The byte size is the float count times 4. The buffer's data pointer is null where
            // the case says it has no data.
            list.mBuffers.push_back(hal::AudioBuffer{c.channels[i], static_cast<std::uint32_t>(data[i].size() * 4),
                                                     c.hasData[i] ? data[i].data() : nullptr});
        }
        // The mix starts with a stray value so the test can show downmix replaces the vector's
        // contents rather than appending to them.
        std::vector<float> mix{42.0f};
        EXPECT_EQ(ActiveCapture::downmix(list, c.range, mix), c.allZero);
        EXPECT_EQ(mix, c.mix);
    }
}

// ---- the audio path on hand-made callbacks ----

constexpr double deviceRate = 48000;
// 480 frames at 48 kHz make 10 ms per cycle, which is 160 samples at 16 kHz.
constexpr std::uint32_t cycleFrames = 480;

// Both lanes: the mic reads buffer 0 and system audio reads buffer 1, with an input name and uid
// for notices.
DeviceLayout bothLanes() { return DeviceLayout{deviceRate, BufferRange{0, 1}, BufferRange{1, 2}, "Mic", "mic-uid"}; }

// System audio only: no mic range and no input name, with system audio in buffer 0.
DeviceLayout systemOnly() {
    return DeviceLayout{deviceRate, std::nullopt, BufferRange{0, 1}, std::nullopt, std::nullopt};
}

class ActiveCaptureTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Both lanes begin in the ok state, so any later LaneStatus notice marks a real change.
        auto files = std::make_unique<SessionFiles>(
            dir.path(), SessionID("s1"), 0,
            std::vector<LaneReport>{{Lane::mic, LaneHealth::ok}, {Lane::system, LaneHealth::ok}});
        capture = std::make_unique<ActiveCapture>(
            SessionID("s1"), std::move(files),
            [this](std::vector<AudioFrame> sent) {
                ++sends;
                for (auto& frame : sent) {
                    frames.push_back(std::move(frame));
                }
            },
            [this](const CaptureNotice& notice) { notices.push_back(notice); },
            [this](const std::string& line) { logs.push_back(line); });
    }

    // One device cycle; `level` fills the mic buffer, the system buffer
    // carries a constant signal. Returns the cycle's host seconds.
    void cycle(const DeviceLayout& layout, float micLevel, double hostSeconds, std::uint32_t micChannels = 1) {
        // The mic buffer holds micChannels interleaved channels at the given level; system audio
        // is a constant 0.1.
        std::vector<float> mic(std::size_t(cycleFrames) * micChannels, micLevel);
        std::vector<float> system(cycleFrames, 0.1f);
        hal::AudioBufferList list;
        if (layout.micBuffers) {
            list.mBuffers.push_back(
                hal::AudioBuffer{micChannels, static_cast<std::uint32_t>(mic.size() * 4), mic.data()});
        }
        list.mBuffers.push_back(hal::AudioBuffer{1, static_cast<std::uint32_t>(system.size() * 4), system.data()});
        hal::AudioTimeStamp time;
        // Seconds become nanoseconds, then host ticks. The flag marks the host time as valid so io
        // can use it.
        time.mHostTime = hal::AudioConvertNanosToHostTime(static_cast<std::uint64_t>(hostSeconds * 1e9));
        time.mFlags = hal::kAudioTimeStampHostTimeValid;
        const int before = sends;
        capture->io(list, time);
        EXPECT_LE(sends - before, 1) << "one send per callback at most";
    }

    void cycles(const DeviceLayout& layout, int count, float micLevel, double& host) {
        for (int i = 0; i < count; ++i) {
            cycle(layout, micLevel, host);
            // The host time moves on by exactly one cycle, 10 ms, so timing matches the samples
            // delivered.
            host += cycleFrames / deviceRate;
        }
    }

    // Reads back the samples held in the lane's file on disk.
    std::vector<std::int16_t> lane(Lane which) { return korvane::test::lanePayload(dir / Manifest::file(which)); }

    // Collects only the LaneStatus notices, in the order they arrived.
    std::vector<CaptureNotice::LaneStatus> laneNotices() const {
        std::vector<CaptureNotice::LaneStatus> found;
        for (const auto& notice : notices) {
            if (auto* status = std::get_if<CaptureNotice::LaneStatus>(&notice.value)) {
                found.push_back(*status);
            }
        }
        return found;
    }

    korvane::test::TemporaryDirectory dir;
    std::unique_ptr<ActiveCapture> capture;
    std::vector<AudioFrame> frames;
    std::vector<CaptureNotice> notices;
    std::vector<std::string> logs;
    int sends = 0;
};

TEST_F(ActiveCaptureTest, FirstRunLandsAtZeroAndResumeOpensASegmentAtTheEnd) {
    double host = 1000.0;
    // A first run anchors at origin 0 at once.
    capture->beginRun(bothLanes(), RunStart::first());
    ASSERT_TRUE(capture->lastAnchor());
    EXPECT_EQ(capture->lastAnchor()->origin, 0u);
    cycles(bothLanes(), 50, 0.2f, host);
    EXPECT_TRUE(notices.empty());
    // The first send carries the mic frame, then the system frame, both starting at sample 0.
    ASSERT_GE(frames.size(), 2u);
    EXPECT_EQ(frames[0].lane, Lane::mic);
    EXPECT_EQ(frames[0].firstSampleIndex, 0u);
    EXPECT_EQ(frames[1].lane, Lane::system);
    EXPECT_EQ(frames[1].firstSampleIndex, 0u);

    // Ending with a pause clears the anchor and leaves both lanes at the same length.
    capture->endRun(Manifest::SegmentEnd::paused);
    EXPECT_FALSE(capture->lastAnchor());
    const auto paused = capture->files().end();
    EXPECT_EQ(capture->files().samples(Lane::mic), paused);
    EXPECT_EQ(capture->files().samples(Lane::system), paused);

    // Late callbacks of the ended run write nothing.
    cycle(bothLanes(), 0.2f, host);
    EXPECT_EQ(capture->files().end(), paused);

    host += 10;  // a pause leaves no gap, however long
    capture->beginRun(bothLanes(), RunStart::resumed());
    cycles(bothLanes(), 10, 0.2f, host);
    EXPECT_TRUE(notices.empty());
    const auto manifest = capture->files().manifest();
    ASSERT_EQ(manifest.segments.size(), 2u);
    EXPECT_EQ(manifest.segments[0].endSample, paused);
    EXPECT_EQ(manifest.segments[0].endedBy, Manifest::SegmentEnd::paused);
    // The resumed segment starts where the paused one ended, and its end stays open until the run
    // ends.
    EXPECT_EQ(manifest.segments[1].startSample, paused);
    EXPECT_FALSE(manifest.segments[1].endSample);
    EXPECT_GT(capture->files().samples(Lane::mic), paused);

    capture->stop(StopReason::requested);
    cycle(bothLanes(), 0.2f, host);
    // After stop, each lane file holds exactly the session's length, and the cycle after stop adds
    // nothing.
    EXPECT_EQ(lane(Lane::mic).size(), capture->files().end());
    EXPECT_EQ(lane(Lane::system).size(), capture->files().end());
}

TEST_F(ActiveCaptureTest, DeviceChangeInsertsTheTimeAwayAsZerosInBothLanes) {
    double host = 500.0;
    capture->beginRun(bothLanes(), RunStart::first());
    // 100 cycles of 10 ms give one second, about 16000 samples less what the filter holds back.
    cycles(bothLanes(), 100, 0.3f, host);  // one second
    capture->endRun(Manifest::SegmentEnd::deviceChanged);
    // A run ended by a device change keeps its anchor: origin 0 at host second 500.
    const auto anchor = capture->lastAnchor();
    ASSERT_TRUE(anchor);
    EXPECT_EQ(anchor->origin, 0u);
    EXPECT_DOUBLE_EQ(anchor->hostSeconds, 500.0);
    const auto lanesEnd = capture->files().end();
    ASSERT_LT(lanesEnd, 16000u + 100);

    capture->beginRun(bothLanes(), RunStart::deviceChanged(*anchor));
    // Three seconds after the anchor the new origin is 3 * 16000 = 48000. The gap notice reports
    // the missing 48000 - lanesEnd samples.
    cycle(bothLanes(), 0.3f, 503.0);  // first buffer 3 s after the old anchor
    ASSERT_EQ(notices.size(), 1u);
    const auto* changed = std::get_if<CaptureNotice::DeviceChanged>(&notices[0].value);
    ASSERT_NE(changed, nullptr);
    EXPECT_EQ(changed->sessionId, SessionID("s1"));
    EXPECT_EQ(changed->inputDevice, "Mic");
    EXPECT_EQ(changed->gapSamples, 48000u - lanesEnd);
    host = 503.0 + cycleFrames / deviceRate;
    cycles(bothLanes(), 10, 0.3f, host);

    capture->stop(StopReason::requested);
    for (Lane which : allLanes) {
        SCOPED_TRACE(std::string(name(which)));
        const auto samples = lane(which);
        ASSERT_GT(samples.size(), 48000u);
        // Every sample between the old end and the new origin is zero in both lanes.
        for (std::uint64_t i = lanesEnd; i < 48000; ++i) {
            ASSERT_EQ(samples[i], 0) << "at " << i;
        }
        // Sample 48800 lies 50 ms past the origin, beyond the filter's delay, so it must carry new
        // audio.
        EXPECT_NE(samples[48000 + 800], 0);  // new audio from the origin on
    }
    const auto manifest = capture->files().manifest();
    ASSERT_EQ(manifest.segments.size(), 2u);
    EXPECT_EQ(manifest.segments[1].startSample, 48000u);
}

TEST_F(ActiveCaptureTest, ALaneWithoutBuffersFailsOnceAndFollowsWithZeros) {
    double host = 10.0;
    capture->beginRun(bothLanes(), RunStart::first());
    cycles(bothLanes(), 20, 0.3f, host);
    capture->endRun(Manifest::SegmentEnd::deviceChanged);

    // With no mic buffers, beginRun reports the mic as failed once, before any callback.
    capture->beginRun(systemOnly(), RunStart::deviceChanged(*capture->lastAnchor()));
    ASSERT_EQ(laneNotices().size(), 1u);
    EXPECT_EQ(laneNotices()[0].lane, Lane::mic);
    EXPECT_EQ(laneNotices()[0].status, LaneHealth::failed);
    cycles(systemOnly(), 20, 0.0f, host);
    // The failed mic lane still grows with zeros in step with system audio.
    EXPECT_EQ(capture->files().samples(Lane::mic), capture->files().samples(Lane::system));
    // The manifest's first lane is the mic.
    EXPECT_EQ(capture->files().manifest().lanes[0].status, LaneHealth::failed);

    // The microphone comes back with a fresh meter: "ok" again.
    capture->endRun(Manifest::SegmentEnd::deviceChanged);
    capture->beginRun(bothLanes(), RunStart::deviceChanged(*capture->lastAnchor()));
    ASSERT_EQ(laneNotices().size(), 2u);
    EXPECT_EQ(laneNotices()[1].status, LaneHealth::ok);
}

TEST_F(ActiveCaptureTest, ThreeSecondsOfDigitalSilenceTurnALaneSilentAndSoundTurnsItBack) {
    double host = 10.0;
    capture->beginRun(bothLanes(), RunStart::first());
    // 299 zero cycles are just under the three-second threshold.
    cycles(bothLanes(), 299, 0.0f, host);  // 2.99 s of zeros
    EXPECT_TRUE(laneNotices().empty());

    // A cycle with no channels in the mic lane neither counts nor resets.
    hal::AudioBufferList empty;
    std::vector<float> system(cycleFrames, 0.1f);
    empty.mBuffers.push_back(hal::AudioBuffer{0, 0, nullptr});
    empty.mBuffers.push_back(hal::AudioBuffer{1, static_cast<std::uint32_t>(system.size() * 4), system.data()});
    // A default timestamp without the host-time flag also passes through io.
    capture->io(empty, hal::AudioTimeStamp{});
    EXPECT_TRUE(laneNotices().empty());

    // The three-hundredth zero cycle reaches three seconds. This shows the channel-less cycle did
    // not reset the count.
    cycles(bothLanes(), 1, 0.0f, host);
    ASSERT_EQ(laneNotices().size(), 1u);
    EXPECT_EQ(laneNotices()[0].lane, Lane::mic);
    EXPECT_EQ(laneNotices()[0].status, LaneHealth::silent);
    EXPECT_EQ(capture->files().manifest().lanes[0].status, LaneHealth::silent);

    // The meter outlives a pause; its state shows in no new notice on resume.
    capture->endRun(Manifest::SegmentEnd::paused);
    capture->beginRun(bothLanes(), RunStart::resumed());
    EXPECT_EQ(laneNotices().size(), 1u);

    // A level of 0.01 is not exact zero, so one cycle is enough to restore ok.
    cycles(bothLanes(), 1, 0.01f, host);
    ASSERT_EQ(laneNotices().size(), 2u);
    EXPECT_EQ(laneNotices()[1].status, LaneHealth::ok);
}

TEST_F(ActiveCaptureTest, WriteFailuresAreLoggedAndTheNextBlockLandsInPlace) {
    double host = 10.0;
    capture->beginRun(bothLanes(), RunStart::first());
    cycles(bothLanes(), 10, 0.3f, host);
    const auto before = capture->files().end();
    {
        // Limits file size to 44 bytes plus two bytes per sample written so far, so the writes of
        // the next two cycles fail.
        korvane::test::FileSizeLimit limit(44 + before * 2);
        cycles(bothLanes(), 2, 0.3f, host);
    }
    ASSERT_FALSE(logs.empty());
    // The log line starts with the session id and the write error prefix.
    EXPECT_EQ(logs[0].rfind("session s1 could not write: ", 0), 0u) << logs[0];
    cycles(bothLanes(), 2, 0.3f, host);
    // The lost blocks became zeros in front of the next one, not a shift.
    EXPECT_NEAR(static_cast<double>(capture->files().end()), 16000.0 * 14 * cycleFrames / deviceRate, 64);
    EXPECT_EQ(capture->files().samples(Lane::mic), capture->files().samples(Lane::system));
}

}  // namespace
