/*
 * Tests Detector, which merges microphone state, the audio process list and browser page probing
 * into DetectionEvent values delivered through its callback as main-loop work. The world has one
 * microphone, a speaker, and a helper process whose responsible pid is a browser application
 * showing a meeting page in its focused window. Tests flip the helper's recording with
 * sim().apply, pump the main loop with drain, runFor or runMainUntil, and compare the sequence of
 * event tags and payloads. Each test follows the same order: load, makeDetector, start, drain, and
 * only then apply changes.
 */
#include <gtest/gtest.h>

#include "KorvaneAudioKit/Detector/AudioProcessList.hpp"
#include "KorvaneAudioKit/Detector/Detector.hpp"
#include "Platform/Dispatch/MainLoop.hpp"
#include "Tests/Support/HAL/SimulatedWorld.hpp"

#include <algorithm>
#include <chrono>

namespace {

using namespace korvane;
using namespace std::chrono_literals;
namespace hal = platform::hal;
using testsupport::runMainUntil;

// The browser application and its helper; probes must target chromePid, not helperPid.
constexpr std::int32_t chromePid = 500;
constexpr std::int32_t helperPid = 501;
constexpr auto meetPage = "https://meet.example/abc-defg-hij";

// The focused window holds a web area only when a url is given. bundleId can be overridden for the
// capitals case.
hal::ApplicationDescription chrome(std::optional<std::string> url, std::string bundleId = "com.google.Chrome") {
    hal::ApplicationDescription app;
    app.pid = chromePid;
    app.bundleId = std::move(bundleId);
    app.name = "Google Chrome";
    hal::AccessibilityElementDescription window{"AXWindow", std::nullopt, {}};
    if (url) {
        window.children.push_back({"AXWebArea", url, {}});
    }
    app.focusedWindow = window;
    return app;
}

// The helper records and plays together, and points at the browser application through
// responsiblePid.
hal::ProcessDescription helper(bool recording, std::string bundleId = "com.google.Chrome.helper") {
    hal::ProcessDescription process;
    process.pid = helperPid;
    process.bundleId = std::move(bundleId);
    process.executable = "Google Chrome Helper";
    process.responsiblePid = chromePid;
    process.runningInput = recording;
    process.runningOutput = recording;
    return process;
}

// A process that only plays, used to change the list without touching microphone state.
hal::ProcessDescription player(std::int32_t pid) {
    hal::ProcessDescription process;
    process.pid = pid;
    process.bundleId = "org.example.Player";
    process.runningOutput = true;
    return process;
}

hal::World meetingWorld() {
    hal::World world = hal::World::empty();
    world.devices.push_back(testsupport::microphone("mic", "Microphone"));
    world.devices.push_back(hal::DeviceDescription::speaker("speaker", "Speakers"));
    world.defaultInput = "mic";
    world.defaultOutput = "speaker";
    world.processes.push_back(helper(false));
    world.applications.push_back(chrome(meetPage));
    return world;
}

class DetectorTest : public testsupport::SimulatedWorldTest {
protected:
    void TearDown() override {
        // The detector is released first, while the simulated world still exists for it to
        // unregister from.
        detector.reset();
        SimulatedWorldTest::TearDown();
    }

    void makeDetector() {
        // Two short intervals keep periodic detector work inside the tests' waits of a few hundred
        // milliseconds.
        detector = std::make_unique<Detector>([this](const DetectionEvent& event) { events.push_back(event); },
                                              Detector::Intervals{40ms, 200ms});
    }

    // Event kinds in arrival order, compared as whole sequences.
    std::vector<std::string> tags() const {
        std::vector<std::string> list;
        for (const auto& event : events) {
            list.emplace_back(event.tag());
        }
        return list;
    }

    template <class T>
    std::vector<T> all() const {
        std::vector<T> list;
        for (const auto& event : events) {
            if (const auto* found = std::get_if<T>(&event.value)) {
                list.push_back(*found);
            }
        }
        return list;
    }

    // Pumps the main loop until at least count events have arrived; returns false after the
    // timeout.
    bool waitForCount(std::size_t count, std::chrono::milliseconds timeout = 3000ms) {
        return runMainUntil([&] { return events.size() >= count; }, timeout);
    }

    std::unique_ptr<Detector> detector;
    std::vector<DetectionEvent> events;
};

// Every start reports the full state again, and a second start adds no listeners.
TEST_F(DetectorTest, FirstStartReportsAnIdleMachineAfterTheReply) {
    load(meetingWorld());
    makeDetector();
    detector->start();
    // The callback must not run inside start itself.
    EXPECT_TRUE(events.empty());  // the report runs as later main-queue work
    platform::MainLoop::drain();
    ASSERT_EQ(tags(), (std::vector<std::string>{"MicActive", "AudioProcesses"}));
    EXPECT_EQ(all<DetectionEvent::MicActive>()[0].active, false);
    EXPECT_TRUE(all<DetectionEvent::AudioProcesses>()[0].processes.empty());

    // Again: the same report, and no second monitor.
    auto listeners = testsupport::traceOf("listener.add").size();
    // Guards the listener comparison below against passing with zero listeners.
    EXPECT_GT(listeners, 0u);
    detector->start();
    platform::MainLoop::drain();
    EXPECT_EQ(tags(), (std::vector<std::string>{"MicActive", "AudioProcesses", "MicActive", "AudioProcesses"}));
    EXPECT_EQ(testsupport::traceOf("listener.add").size(), listeners);
}

// Traces the browser announcement through recording, a page change, a restart, idling and
// recording again.
TEST_F(DetectorTest, AnnouncesARecordingBrowserAndItsPageOnce) {
    load(meetingWorld());
    makeDetector();
    detector->start();
    platform::MainLoop::drain();
    events.clear();

    // Recording yields MicActive, the process list and one BrowserMeeting, so three events in
    // total.
    sim().apply(hal::event::UpdateProcess{helper(true)});
    ASSERT_TRUE(waitForCount(3));
    // Later ticks see the same page and announce nothing more.
    platform::MainLoop::runFor(300ms);
    // runFor(300ms) let later ticks probe the same page again without producing another event.
    ASSERT_EQ(tags(), (std::vector<std::string>{"MicActive", "AudioProcesses", "BrowserMeeting"}));
    EXPECT_TRUE(all<DetectionEvent::MicActive>()[0].active);
    auto processes = all<DetectionEvent::AudioProcesses>()[0].processes;
    ASSERT_EQ(processes.size(), 1u);
    EXPECT_EQ(processes[0].pid, helperPid);
    EXPECT_EQ(processes[0].bundleId, "com.google.Chrome.helper");
    EXPECT_EQ(processes[0].app, "com.google.Chrome");
    EXPECT_EQ(processes[0].inputs, std::vector<std::string>{"mic"});
    EXPECT_EQ(all<DetectionEvent::BrowserMeeting>()[0],
              (DetectionEvent::BrowserMeeting{"com.google.Chrome", meetPage}));
    // The browser's own process was asked, not the helper.
    auto reads = testsupport::traceOf("ax.read");
    ASSERT_FALSE(reads.empty());
    EXPECT_EQ(reads[0].detail, std::to_string(chromePid) + " AXFocusedWindow");

    // A new page in front is announced at the next probe.
    sim().apply(hal::event::UpdateApplication{chrome("https://meet.example/other")});
    // The new page counts as a change and is announced once more.
    ASSERT_TRUE(waitForCount(4));
    EXPECT_EQ(all<DetectionEvent::BrowserMeeting>()[1].url, "https://meet.example/other");

    // A repeated start lists the whole state again.
    events.clear();
    // The restart repeats the current page as well as the microphone state and the list.
    detector->start();
    platform::MainLoop::drain();
    ASSERT_EQ(tags(), (std::vector<std::string>{"MicActive", "AudioProcesses", "BrowserMeeting"}));
    EXPECT_EQ(all<DetectionEvent::BrowserMeeting>()[0].url, "https://meet.example/other");

    // The microphone goes idle: off, then the empty list.
    events.clear();
    // Going idle reports off and an empty list, with no browser event.
    sim().apply(hal::event::UpdateProcess{helper(false)});
    ASSERT_TRUE(waitForCount(2));
    platform::MainLoop::runFor(100ms);
    ASSERT_EQ(tags(), (std::vector<std::string>{"MicActive", "AudioProcesses"}));
    EXPECT_FALSE(all<DetectionEvent::MicActive>()[0].active);
    EXPECT_TRUE(all<DetectionEvent::AudioProcesses>()[0].processes.empty());

    // Recording again on the same page announces it again.
    events.clear();
    // Idling clears the remembered page, so the same page is announced again.
    sim().apply(hal::event::UpdateProcess{helper(true)});
    ASSERT_TRUE(waitForCount(3));
    EXPECT_EQ(all<DetectionEvent::BrowserMeeting>().size(), 1u);
}

// The microphone is already in use at start: no page, so no BrowserMeeting, and the list changes
// alone later.
TEST_F(DetectorTest, AnnouncesListChangesWhileTheMicrophoneStaysInUse) {
    auto world = meetingWorld();
    world.processes[0] = helper(true);
    world.applications[0] = chrome(std::nullopt);  // no page: no BrowserMeeting
    load(world);
    makeDetector();
    detector->start();
    platform::MainLoop::drain();
    ASSERT_EQ(tags(), (std::vector<std::string>{"MicActive", "AudioProcesses"}));
    EXPECT_TRUE(all<DetectionEvent::MicActive>()[0].active);
    // The first report starts no probe.
    EXPECT_TRUE(testsupport::traceOf("ax.read").empty());

    events.clear();
    // A new player changes only the process list, so MicActive is not repeated.
    sim().apply(hal::event::AddProcess{player(300)});
    ASSERT_TRUE(waitForCount(1));
    platform::MainLoop::runFor(200ms);
    ASSERT_EQ(tags(), std::vector<std::string>{"AudioProcesses"});
    auto processes = all<DetectionEvent::AudioProcesses>()[0].processes;
    ASSERT_EQ(processes.size(), 2u);
    // Pid 300 sorts before the helper's 501.
    EXPECT_EQ(processes[0].pid, 300);  // by ascending pid
    EXPECT_FALSE(processes[0].input);
    EXPECT_TRUE(processes[0].output);
    EXPECT_TRUE(processes[0].inputs.empty());
    EXPECT_FALSE(testsupport::traceOf("ax.read").empty());  // ticks probe the recording browser
}

// Two passes: first without trust, then trusted but with the browser frozen. Neither pass produces
// a BrowserMeeting.
TEST_F(DetectorTest, ProbesNothingWithoutTrustAndNeverWaitsForAFrozenBrowser) {
    for (bool trusted : {false, true}) {
        SCOPED_TRACE(trusted ? "unresponsive browser" : "no trust");
        auto world = meetingWorld();
        world.permissions.accessibility = trusted;
        world.applications[0].unresponsive = trusted;
        load(world);
        events.clear();
        makeDetector();
        detector->start();
        platform::MainLoop::drain();
        sim().apply(hal::event::UpdateProcess{helper(true)});
        // The 2 startup events plus MicActive and AudioProcesses from recording make 4.
        ASSERT_TRUE(waitForCount(4));
        // The main queue keeps running its ticks while the probe waits: the
        // microphone going idle is seen at once.
        sim().apply(hal::event::UpdateProcess{helper(false)});
        // The third MicActive, reporting off, must arrive within 2 s even while a probe of the
        // frozen browser is pending.
        ASSERT_TRUE(runMainUntil(
            [&] {
                auto mic = all<DetectionEvent::MicActive>();
                return mic.size() == 3 && !mic.back().active;
            },
            2000ms));
        EXPECT_TRUE(all<DetectionEvent::BrowserMeeting>().empty());
        if (!trusted) {
            EXPECT_TRUE(testsupport::traceOf("ax.read").empty());
        }
        detector.reset();
    }
}

// The browser to probe is found through the running applications' bundle ids when the
// responsible-process lookup is off, and through the responsible process when it is on.
TEST_F(DetectorTest, FindsTheBrowserToProbeWithOrWithoutTheResponsibleLookup) {
    struct Case {
        const char* what;
        bool lookup;
        std::string helperId;
        std::string owner;
    };
    // In both cases the event names the owner's bundle id as written, capitals included, and the
    // probe reads the browser's pid.
    for (const auto& c :
         {Case{"by the running applications' bundle ids", false, "com.google.Chrome.helper", "com.google.Chrome"},
          // An owner written in capitals is still a probed browser.
          Case{"by the responsible process", true, "COM.GOOGLE.CHROME.helper", "COM.GOOGLE.CHROME"}}) {
        SCOPED_TRACE(c.what);
        auto world = meetingWorld();
        world.responsibilityLookup = c.lookup;
        world.processes[0] = helper(false, c.helperId);
        load(world);
        makeDetector();
        detector->start();
        platform::MainLoop::drain();
        events.clear();
        sim().apply(hal::event::UpdateProcess{helper(true, c.helperId)});
        ASSERT_TRUE(waitForCount(3));
        EXPECT_EQ(all<DetectionEvent::BrowserMeeting>().at(0), (DetectionEvent::BrowserMeeting{c.owner, meetPage}));
        auto reads = testsupport::traceOf("ax.read");
        ASSERT_FALSE(reads.empty());
        EXPECT_EQ(reads[0].detail, std::to_string(chromePid) + " AXFocusedWindow");
        detector.reset();
    }
}

// A frozen browser keeps a probe pending, whose reply would arrive after the detector is gone.
TEST_F(DetectorTest, ReleasedDetectorIgnoresLateCallbacks) {
    auto world = meetingWorld();
    world.applications[0].unresponsive = true;
    load(world);
    makeDetector();
    detector->start();
    platform::MainLoop::drain();
    sim().apply(hal::event::UpdateProcess{helper(true)});
    ASSERT_TRUE(waitForCount(4));
    // After release, neither the pending probe nor the microphone going idle may reach the
    // callback.
    detector.reset();
    auto before = events.size();
    sim().apply(hal::event::UpdateProcess{helper(false)});
    platform::MainLoop::runFor(300ms);
    EXPECT_EQ(events.size(), before);
}

}  // namespace
