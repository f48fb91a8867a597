/*
 * Test fixture that runs a CaptureController against a simulated HAL world and records everything
 * the controller reports. SetUp writes a click WAV, and world() builds devices and a playing
 * process that all use it. makeController routes notices and replies into the unlocked `notices`
 * and `events` lists, and routes frames and log lines into lists guarded by `mutex_`. Tests issue
 * commands through run or runUntilAnswered and pump the main loop with waitFor. They finish with
 * expectIntactSession, which checks the stopped session's manifest and lane files against the
 * frames received.
 */
#include "CaptureHarness.hpp"

#include <algorithm>
#include <cstdlib>
#include <set>

#include "KorvaneAudioKit/Session/Manifest.hpp"
#include "Platform/Dispatch/MainLoop.hpp"
#include "Tests/KorvaneAudioKit/Session/SessionTestSupport.hpp"

namespace korvane::test {

namespace {

// 48 kHz click track: a period of 48000 / 20 = 2400 samples (50 ms), whose first 48 samples (1 ms)
// are loud.
constexpr int clickRate = 48000;
constexpr std::size_t clickPeriod = clickRate / 20;
constexpr std::size_t clickLength = 48;

}  // namespace

// Anything that is not a CaptureReply is read as a CaptureFailure.
std::string tagOf(const CaptureResult& result) {
    if (const auto* reply = std::get_if<CaptureReply>(&result)) {
        return std::string(reply->tag());
    }
    return std::string(std::get<CaptureFailure>(result).tag());
}

// Writes one mono period to the temporary directory: 48 samples at 0.8, then 2352 samples at zero.
void CaptureHarness::SetUp() {
    clickFile = tmp / "clicks.wav";
    std::vector<float> track(clickPeriod, 0.0f);
    std::fill_n(track.begin(), clickLength, 0.8f);
    writeWav(clickFile, WavEncoding::float32, clickRate, {track});
}

// Shuts the controller down and destroys it before the base TearDown, so it is stopped while the
// simulated world still exists.
void CaptureHarness::TearDown() {
    if (controller) {
        controller->shutdown();
        controller.reset();
    }
    SimulatedWorldTest::TearDown();
}

// Watchdog checks every 100 ms, declares an outage after 500 ms and a stall after 2 s.
CaptureController::Timing CaptureHarness::fastTiming() {
    CaptureController::Timing timing;
    timing.watchdogInterval = std::chrono::milliseconds(100);
    timing.outageLimit = std::chrono::milliseconds(500);
    timing.stallLimit = std::chrono::seconds(2);
    return timing;
}

hal::SignalDescription CaptureHarness::clicks() const { return hal::SignalDescription::file(clickFile); }

hal::DeviceDescription CaptureHarness::microphone(const std::string& uid, const std::string& name) const {
    return hal::DeviceDescription::microphone(uid, name, clicks());
}

// With an empty list no default input is set. The speaker "out" is appended after the microphones
// and is always the default output. Process 700 plays the click track.
hal::World CaptureHarness::world(std::vector<hal::DeviceDescription> microphones) const {
    hal::World world;
    if (!microphones.empty()) {
        world.defaultInput = microphones.front().uid;
    }
    world.devices = std::move(microphones);
    world.devices.push_back(hal::DeviceDescription::speaker("out", "Speakers"));
    world.defaultOutput = "out";
    hal::ProcessDescription player;
    player.pid = 700;
    player.bundleId = "com.example.Meeting";
    player.runningOutput = true;
    player.output = clicks();
    world.processes.push_back(player);
    return world;
}

// The notice callback also notes the tag in the simulation log. The frame and log callbacks take
// `mutex_` before appending. Frames are moved into `frames_` in the order they are delivered.
void CaptureHarness::makeController(CaptureController::Timing timing) {
    controller = std::make_unique<CaptureController>(
        [this](const CaptureNotice& notice) {
            notices.push_back(notice);
            events.push_back("notice:" + std::string(notice.tag()));
            sim().note("notice " + std::string(notice.tag()));
        },
        [this](std::vector<AudioFrame> sent) {
            std::lock_guard lock(mutex_);
            for (auto& frame : sent) {
                frames_.push_back(std::move(frame));
            }
        },
        [this](const std::string& line) {
            std::lock_guard lock(mutex_);
            logs_.push_back(line);
        },
        timing);
}

// The reply callback captures the local vector by reference, so this is only for commands that
// answer inside handle. Zero or several replies fail the test and return a captureFailed result.
CaptureResult CaptureHarness::run(CaptureCommand::Value command) {
    std::vector<CaptureResult> replies;
    controller->handle(CaptureCommand{std::move(command)}, [&](CaptureResult result) {
        events.push_back("reply:" + tagOf(result));
        replies.push_back(std::move(result));
    });
    if (replies.size() != 1) {
        ADD_FAILURE() << "expected one reply at once, got " << replies.size();
        return CaptureFailure::captureFailed("no reply");
    }
    return replies.front();
}

// The replies live in a shared_ptr, so a callback firing after this returns (for example after a
// timeout) still writes to valid storage.
CaptureResult CaptureHarness::runUntilAnswered(CaptureCommand::Value command, std::chrono::milliseconds timeout) {
    auto replies = std::make_shared<std::vector<CaptureResult>>();
    controller->handle(CaptureCommand{std::move(command)}, [this, replies](CaptureResult result) {
        events.push_back("reply:" + tagOf(result));
        replies->push_back(std::move(result));
    });
    if (!testsupport::runMainUntil([&] { return !replies->empty(); }, timeout)) {
        ADD_FAILURE() << "no reply";
        return CaptureFailure::captureFailed("no reply");
    }
    EXPECT_EQ(replies->size(), 1u);
    return replies->front();
}

CaptureResult CaptureHarness::start(const std::string& id, const std::filesystem::path& directory,
                                    std::optional<std::string> input, bool systemAudio) {
    return run(CaptureCommand::Start{SessionID(id), directory.string(), std::move(input), systemAudio});
}

// Both the mic and system lanes must reach `samples`; one lane alone is not enough.
bool CaptureHarness::waitForSamples(std::uint64_t samples, std::chrono::milliseconds timeout) {
    return waitFor([&] { return coverage(Lane::mic) >= samples && coverage(Lane::system) >= samples; }, timeout);
}

bool CaptureHarness::waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    return testsupport::runMainUntil(done, timeout);
}

// Returns the furthest end index, not a sample count. Frames [0,1600) and [1600,3200) give 3200,
// and so would [1600,3200) alone, so gaps are not detected here.
std::uint64_t CaptureHarness::coverage(Lane lane) const {
    std::lock_guard lock(mutex_);
    std::uint64_t end = 0;
    for (const auto& frame : frames_) {
        if (frame.lane == lane) {
            end = std::max<std::uint64_t>(end, frame.firstSampleIndex + frame.samples.size());
        }
    }
    return end;
}

void CaptureHarness::forgetFrames() {
    std::lock_guard lock(mutex_);
    frames_.clear();
}

std::vector<AudioFrame> CaptureHarness::frames(Lane lane) const {
    std::lock_guard lock(mutex_);
    std::vector<AudioFrame> found;
    for (const auto& frame : frames_) {
        if (frame.lane == lane) {
            found.push_back(frame);
        }
    }
    return found;
}

std::vector<std::string> CaptureHarness::logs() const {
    std::lock_guard lock(mutex_);
    return logs_;
}

bool CaptureHarness::logged(const std::string& line) const {
    auto all = logs();
    return std::find(all.begin(), all.end(), line) != all.end();
}

// Linear scan starting at `from`, so a later occurrence can be found by passing the index after an
// earlier match.
long CaptureHarness::eventIndex(const std::string& event, std::size_t from) const {
    for (std::size_t i = from; i < events.size(); ++i) {
        if (events[i] == event) {
            return static_cast<long>(i);
        }
    }
    return -1;
}

std::vector<std::uint64_t> CaptureHarness::clickOnsets(const std::vector<std::int16_t>& samples) {
    // A click is the first loud sample after a stretch of quiet; the
    // resampler's ringing stays far below the threshold.
    constexpr int threshold = 12000;
    // A loud sample starts a new onset only if more than 400 samples passed since the previous
    // loud sample. With clicks at 0..47 and 2400..2447, index 2400 is 2353 past 47 and counts;
    // indices 1..47 do not.
    constexpr std::uint64_t quiet = 400;
    std::vector<std::uint64_t> onsets;
    std::uint64_t lastLoud = 0;
    bool seenLoud = false;
    for (std::uint64_t i = 0; i < samples.size(); ++i) {
        if (std::abs(int(samples[i])) < threshold) {
            continue;
        }
        if (!seenLoud || i - lastLoud > quiet) {
            onsets.push_back(i);
        }
        seenLoud = true;
        // lastLoud follows every loud sample, so quiet is measured from the end of a click, not
        // from its onset.
        lastLoud = i;
    }
    return onsets;
}

// Collects the end sample of every segment; a segment without one fails the expectation and is
// skipped.
void CaptureHarness::expectIntactSession(const std::filesystem::path& directory, std::uint64_t samples, Clicks clicks) {
    const auto manifest = Manifest::read(directory);
    EXPECT_EQ(manifest.status, Manifest::Status::stopped);
    std::set<std::uint64_t> segmentEnds;
    for (const auto& segment : manifest.segments) {
        EXPECT_TRUE(segment.endSample.has_value());
        if (segment.endSample) {
            segmentEnds.insert(*segment.endSample);
        }
    }

    std::vector<std::vector<std::int16_t>> lanes;
    for (Lane lane : allLanes) {
        SCOPED_TRACE("lane " + std::string(name(lane)));
        const auto file = lanePayload(directory / Manifest::file(lane));
        EXPECT_EQ(file.size(), samples);
        const auto sent = frames(lane);
        // An ASSERT failure returns from the whole function, so later lanes and the click check
        // are skipped.
        ASSERT_FALSE(sent.empty());
        std::uint64_t next = 0;
        std::set<std::uint64_t> boundaries;
        // Each frame must carry seq equal to its position and start exactly where the previous one
        // ended. Its samples must match the lane file at that offset.
        for (std::size_t i = 0; i < sent.size(); ++i) {
            const auto& frame = sent[i];
            ASSERT_EQ(frame.seq, i) << "frames are numbered without gaps";
            ASSERT_EQ(frame.firstSampleIndex, next) << "frame " << i << " leaves a gap or overlaps";
            const bool last = i + 1 == sent.size();
            if (frame.samples.empty()) {
                ASSERT_TRUE(last) << "only the lane's end frame is empty";
                continue;
            }
            // Frames hold at most 1600 samples. A shorter one must end on a segment end: a segment
            // ending at 4000 gives frames of 1600, 1600 and 800.
            ASSERT_LE(frame.samples.size(), 1600u);
            ASSERT_LE(frame.firstSampleIndex + frame.samples.size(), file.size());
            ASSERT_TRUE(std::equal(frame.samples.begin(), frame.samples.end(),
                                   file.begin() + static_cast<std::ptrdiff_t>(frame.firstSampleIndex)))
                << "frame " << i << " differs from the lane file";
            next += frame.samples.size();
            boundaries.insert(next);
            if (frame.samples.size() < 1600) {
                EXPECT_TRUE(segmentEnds.contains(next))
                    << "short frame " << i << " ends at " << next << ", which is no segment end";
            }
        }
        EXPECT_TRUE(sent.back().samples.empty()) << "the lane ends with its zero-sample frame";
        EXPECT_EQ(next, file.size()) << "the frames cover the whole file";
        // Every nonzero segment end must be a frame boundary in this lane; since each lane is
        // checked, both lanes reached it.
        for (auto end : segmentEnds) {
            if (end > 0) {
                EXPECT_TRUE(boundaries.contains(end)) << "the lane had not reached the segment end " << end;
            }
        }
        lanes.push_back(file);
    }

    // The first lane read is treated as mic and the second as system.
    if (clicks == Clicks::unchecked || lanes.size() != 2) {
        return;
    }
    const auto micClicks = clickOnsets(lanes[0]);
    const auto systemClicks = clickOnsets(lanes[1]);
    // The system lane must show at least three clicks, at 2400-sample spacing.
    EXPECT_GE(systemClicks.size(), 3u);
    if (clicks == Clicks::inBoth) {
        EXPECT_EQ(micClicks, systemClicks);
    } else {
        // binary_search is valid because clickOnsets pushes indices in increasing order.
        for (auto onset : micClicks) {
            EXPECT_TRUE(std::binary_search(systemClicks.begin(), systemClicks.end(), onset))
                << "mic click at " << onset << " has no system click";
        }
    }
}

}  // namespace korvane::test
