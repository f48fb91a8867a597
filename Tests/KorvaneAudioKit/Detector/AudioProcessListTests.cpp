/*
 * Tests readAudioProcesses, which turns the simulated HAL's process objects into a pid-sorted list
 * of AudioProcess values with their bundle id, owning app, input and output flags, and recorded
 * input devices. It also tests MicMonitor, which registers listeners on the device list and on
 * input devices and reports changes through its callback on the main loop. machine() provides the
 * devices the inputs are filtered against: a plain microphone, a headset that also plays, an
 * aggregate, a hidden input and a speaker.
 */
#include <gtest/gtest.h>

#include "KorvaneAudioKit/Detector/AudioProcessList.hpp"
#include "KorvaneAudioKit/Detector/MicMonitor.hpp"
#include "Platform/Dispatch/MainLoop.hpp"
#include "Tests/Support/HAL/SimulatedWorld.hpp"

namespace {

using namespace korvane;
namespace hal = platform::hal;
using Strings = std::vector<std::string>;

// inputs and outputs are device uids; nullopt means the process reports none.
hal::ProcessDescription process(std::int32_t pid, std::optional<std::string> bundleId, bool input, bool output,
                                std::optional<Strings> inputs = {}, std::optional<Strings> outputs = {}) {
    hal::ProcessDescription desc;
    desc.pid = pid;
    desc.bundleId = std::move(bundleId);
    desc.runningInput = input;
    desc.runningOutput = output;
    desc.inputDevices = std::move(inputs);
    desc.outputDevices = std::move(outputs);
    return desc;
}

// Four devices with input streams, which is why the monitor below registers four device listeners
// besides the device-list one.
hal::World machine() {
    hal::World world = hal::World::empty();
    world.devices.push_back(testsupport::microphone("mic", "Microphone"));
    auto headset = testsupport::microphone("headset", "Headset");
    // The headset gets a two-channel output stream, making it both an input and an output device.
    headset.output.push_back(hal::DeviceStreamDescription{2, {}, {}});
    world.devices.push_back(headset);
    auto aggregate = testsupport::microphone("agg", "Aggregate");
    aggregate.transportType = hal::kAudioDeviceTransportTypeAggregate;
    world.devices.push_back(aggregate);
    auto hidden = testsupport::microphone("hidden", "Hidden");
    hidden.hidden = true;
    world.devices.push_back(hidden);
    world.devices.push_back(hal::DeviceDescription::speaker("speaker", "Speakers"));
    world.defaultInput = "mic";
    world.defaultOutput = "speaker";
    return world;
}

class AudioProcessListTest : public testsupport::SimulatedWorldTest {};

// The idle pid 100, which neither records nor plays, is dropped. The list is sorted by pid
// regardless of the order in the world.
TEST_F(AudioProcessListTest, ListsUsersOfAudioByPidWithTheirRecordedInputs) {
    auto world = machine();
    // Listed out of pid order on purpose.
    world.processes.push_back(process(900, "org.example.Player", false, true));
    // Inputs on the aggregate and on the hidden device are filtered out, leaving pid 200 with no
    // inputs at all.
    world.processes.push_back(process(200, "org.example.Aggregated", true, false, Strings{"agg", "hidden"}));
    world.processes.push_back(process(300, "org.example.Headset", true, true, Strings{"headset"}, Strings{"headset"}));
    world.processes.push_back(
        process(400, "org.example.Both", true, true, Strings{"headset", "mic"}, Strings{"headset"}));
    world.processes.push_back(process(100, "org.example.Idle", false, false));
    // No bundle id of its own; its app is taken from the application of responsible pid 50.
    auto nameless = process(500, std::nullopt, true, false);
    nameless.responsiblePid = 50;
    world.processes.push_back(nameless);
    world.processes.push_back(process(600, "", false, true));
    hal::ApplicationDescription owner;
    owner.pid = 50;
    owner.bundleId = "us.zoom.xos";
    world.applications.push_back(owner);
    load(world);

    auto list = readAudioProcesses();
    std::vector<std::int32_t> pids;
    for (const auto& p : list) {
        pids.push_back(p.pid);
    }
    ASSERT_EQ(pids, (std::vector<std::int32_t>{200, 300, 400, 500, 600, 900}));
    // AudioProcess fields are pid, bundleId, app, input, output and inputs; app equals the bundle
    // id when the process has one.
    EXPECT_EQ(list[0], (AudioProcess{200, "org.example.Aggregated", "org.example.Aggregated", true, false, {}}));
    EXPECT_EQ(list[1].inputs, Strings{"headset"});  // all its inputs are also outputs: kept
    // Pid 400 loses headset because it also plays to it and another input remains.
    EXPECT_EQ(list[2].inputs, Strings{"mic"});
    // A recording process that reports no input devices gets the default input "mic".
    EXPECT_EQ(list[3], (AudioProcess{500, std::nullopt, "us.zoom.xos", true, false, {"mic"}}));
    EXPECT_EQ(list[4].bundleId, std::nullopt);  // an empty bundle id counts as none
    EXPECT_EQ(list[4].app, std::nullopt);
    EXPECT_EQ(list[5], (AudioProcess{900, "org.example.Player", "org.example.Player", false, true, {}}));

    // Without the responsible-process lookup nothing has a responsible owner.
    world.responsibilityLookup = false;
    // The changed world must be loaded again before it takes effect.
    load(world);
    EXPECT_EQ(readAudioProcesses()[3].app, std::nullopt);
}

// A failed pid read drops the process entirely. A failed running-input read counts as not
// recording, while output is still read.
TEST_F(AudioProcessListTest, ProcessesWhoseReadsFailAreLeftOutOrShrunk) {
    auto world = machine();
    world.processes.push_back(process(100, "org.example.NoPid", true, false));
    world.processes.push_back(process(200, "org.example.NoState", true, true));
    world.faults.properties.push_back({"pid:100", hal::kAudioProcessPropertyPID, std::nullopt, -1});
    world.faults.properties.push_back({"pid:200", hal::kAudioProcessPropertyIsRunningInput, std::nullopt, -1});
    load(world);
    auto list = readAudioProcesses();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0], (AudioProcess{200, "org.example.NoState", "org.example.NoState", false, true, {}}));
}

// Starting twice must not register a second set of listeners.
TEST_F(AudioProcessListTest, MonitorWatchesNewMicrophonesAndStartsOnce) {
    load(machine());
    int changes = 0;
    {
        MicMonitor monitor([&] { ++changes; });
        monitor.start();
        // drain runs the main-loop work that start posted.
        monitor.start();
        platform::MainLoop::drain();
        auto listeners = testsupport::traceOf("listener.add").size();
        EXPECT_EQ(listeners, 5u);  // the device list and the four input devices
        EXPECT_FALSE(monitor.running());
        EXPECT_FALSE(anyInputRunning());

        // A new input device gets its own listener, and the monitor callback fires.
        sim().apply(hal::event::AddDevice{testsupport::microphone("usb", "USB Microphone")});
        ASSERT_TRUE(testsupport::runMainUntil([&] { return changes >= 1; }));
        EXPECT_EQ(testsupport::traceOf("listener.add").size(), listeners + 1);

        changes = 0;
        // A process recording from the new device makes the monitor report running.
        sim().apply(hal::event::AddProcess{process(700, "org.example.Recorder", true, false, Strings{"usb"})});
        ASSERT_TRUE(testsupport::runMainUntil([&] { return changes >= 1; }));
        EXPECT_TRUE(monitor.running());
        EXPECT_TRUE(anyInputRunning());
    }
    // A gone monitor removed its listeners.
    EXPECT_EQ(testsupport::traceOf("listener.remove").size(), testsupport::traceOf("listener.add").size());
}

}  // namespace
