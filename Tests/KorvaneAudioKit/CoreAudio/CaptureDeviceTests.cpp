/*
 * Tests a capture device that joins an optional input device and an optional system-audio tap into
 * one aggregate device, run against a simulated audio HAL. Each test loads a world of devices,
 * processes and injected faults, calls CaptureDevice::build, and then checks several things: the
 * buffer layout, the lines passed to the log callback, the JSON details recorded in the trace when
 * taps and aggregates are created, and the simulator's census of objects still alive. The run
 * tests start the device on a dispatch queue and count IO cycles through a CycleLog. They then
 * check that stop, restart, destroy and the destructor leave no aggregate, tap or IOProc behind,
 * and that the trace records these steps in a fixed order.
 */
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "KorvaneAudioKit/Capture/CaptureError.hpp"
#include "KorvaneAudioKit/CoreAudio/CaptureDevice.hpp"
#include "KorvaneAudioKit/CoreAudio/HAL.hpp"
#include "Platform/Dispatch/DispatchQueue.hpp"
#include "Tests/Support/HAL/SimulatedWorld.hpp"

namespace {

using namespace korvane;
namespace hal = platform::hal;
using testsupport::SimulatedWorldTest;
using testsupport::traceKinds;
using testsupport::traceOf;

// A USB microphone, a speaker and a process playing through it.
hal::World world(hal::DeviceDescription mic) {
    // The microphone is always devices[0], and the default input is fixed to "usb", so callers
    // must give the microphone that uid.
    hal::World world;
    world.devices.push_back(std::move(mic));
    world.devices.push_back(hal::DeviceDescription::speaker("out", "Speakers"));
    world.defaultInput = "usb";
    world.defaultOutput = "out";
    // Pid 700 plays a tone, so the world holds a process with running output besides the test
    // program itself.
    hal::ProcessDescription player;
    player.pid = 700;
    player.runningOutput = true;
    player.output = hal::SignalDescription::tone(500);
    world.processes.push_back(player);
    return world;
}

// Channels and streams shape the mic's share of the aggregate's buffers. For example, usbWorld(2)
// gives one two-channel buffer (mic 0..<1), while usbWorld(1, 2) gives two buffers (mic 0..<2),
// which pushes the tap to 2..<3.
hal::World usbWorld(std::uint32_t channels = 1, std::size_t streams = 1, double rate = 48000) {
    return world(testsupport::microphone("usb", "USB Mic", channels, streams, rate));
}

// One row of the build table. When error is set, build must throw a CaptureError with exactly that
// text, and the layout fields are not looked at. The logs are compared in every row.
struct BuildCase {
    const char* name;
    hal::World world;
    std::optional<std::string> input;
    bool systemAudio;
    // Expected outcome: an error text, or the layout.
    std::optional<std::string> error;
    // Half-open ranges of buffer indices in the aggregate's buffer list, printed as "a..<b" in the
    // log line, or "-" when absent.
    std::optional<BufferRange> mic;
    std::optional<BufferRange> system;
    std::optional<std::string> inputName;
    std::optional<std::string> inputUID;
    // Rows that fail put 0 here; the value is only compared when a device was built.
    double sampleRate = 48000;
    // Every line the build passes to its log callback, in order, including lines logged before a
    // failure.
    std::vector<std::string> logs;
};

// Each variant starts from a fresh usbWorld and changes one thing about the microphone or one
// injected fault.
std::vector<BuildCase> buildCases() {
    auto stereo = usbWorld(2);
    auto twoStreams = usbWorld(1, 2);
    auto loner = usbWorld();
    // A microphone that may not join an aggregate is still named in the layout. It gets no uid and
    // no mic buffers, so the tap moves down to 0..<1.
    loner.devices[0].aggregatable = false;
    auto integer = usbWorld();
    // A 16-bit integer input format is expected to fail the build's float-sample check.
    integer.devices[0].input[0].format = hal::StreamFormatDescription{hal::kAudioFormatLinearPCM, false, 16};
    auto tapFails = usbWorld();
    // With a microphone, a refused tap is logged and the build goes on without system audio.
    // Without a microphone, nothing is left and the build fails with noDevice.
    tapFails.faults.calls["AudioHardwareCreateProcessTap"] = -50;
    auto aggregateFails = usbWorld();
    aggregateFails.faults.calls["AudioHardwareCreateAggregateDevice"] = hal::kAudioHardwareIllegalOperationError;
    auto noRate = usbWorld();
    // Makes reading the aggregate's nominal sample rate fail. noFormat below does the same for the
    // stream's virtual format, and both rows expect build to throw.
    noRate.faults.properties.push_back({"aggregate", hal::kAudioDevicePropertyNominalSampleRate, std::nullopt, -1});
    auto noFormat = usbWorld();
    noFormat.faults.properties.push_back({"aggregate", hal::kAudioStreamPropertyVirtualFormat, std::nullopt, -1});
    // Shared error text for every row where neither an input nor a tap remains to aggregate.
    const char* noDevice = "there is no input device and no system audio tap";

    // An input uid that names no connected device ("gone") is logged and then treated as if no
    // input had been asked for, as the two unplugged rows show.
    return {
        {"system audio only",
         usbWorld(),
         std::nullopt,
         true,
         std::nullopt,
         std::nullopt,
         BufferRange{0, 1},
         std::nullopt,
         std::nullopt,
         48000,
         {"no microphone to record, recording system audio only",
          "capture device: no input -, tap 0..<1, 1 streams at 48000.0 Hz"}},
        {"microphone only",
         usbWorld(),
         "usb",
         false,
         std::nullopt,
         BufferRange{0, 1},
         std::nullopt,
         "USB Mic",
         "usb",
         48000,
         {"capture device: USB Mic 0..<1, tap -, 1 streams at 48000.0 Hz"}},
        {"stereo microphone and tap",
         stereo,
         "usb",
         true,
         std::nullopt,
         BufferRange{0, 1},
         BufferRange{1, 2},
         "USB Mic",
         "usb",
         48000,
         {"capture device: USB Mic 0..<1, tap 1..<2, 2 streams at 48000.0 Hz"}},
        {"microphone with two streams",
         twoStreams,
         "usb",
         true,
         std::nullopt,
         BufferRange{0, 2},
         BufferRange{2, 3},
         "USB Mic",
         "usb",
         48000,
         {"capture device: USB Mic 0..<2, tap 2..<3, 3 streams at 48000.0 Hz"}},
        {"44.1 kHz microphone",
         usbWorld(1, 1, 44100),
         "usb",
         true,
         std::nullopt,
         BufferRange{0, 1},
         BufferRange{1, 2},
         "USB Mic",
         "usb",
         44100,
         {"capture device: USB Mic 0..<1, tap 1..<2, 2 streams at 44100.0 Hz"}},
        {"unplugged microphone, system audio",
         usbWorld(),
         "gone",
         true,
         std::nullopt,
         std::nullopt,
         BufferRange{0, 1},
         std::nullopt,
         std::nullopt,
         48000,
         {"input gone is not connected", "capture device: no input -, tap 0..<1, 1 streams at 48000.0 Hz"}},
        {"unplugged microphone alone",
         usbWorld(),
         "gone",
         false,
         noDevice,
         {},
         {},
         {},
         {},
         0,
         {"input gone is not connected"}},
        {"nothing asked for", usbWorld(), std::nullopt, false, noDevice, {}, {}, {}, {}, 0, {}},
        {"microphone that cannot join",
         loner,
         "usb",
         true,
         std::nullopt,
         std::nullopt,
         BufferRange{0, 1},
         "USB Mic",
         std::nullopt,
         48000,
         {"capture device: USB Mic -, tap 0..<1, 1 streams at 48000.0 Hz"}},
        {"tap refused, microphone kept",
         tapFails,
         "usb",
         true,
         std::nullopt,
         BufferRange{0, 1},
         std::nullopt,
         "USB Mic",
         "usb",
         48000,
         {"could not create the system audio tap (-50)",
          "capture device: USB Mic 0..<1, tap -, 1 streams at 48000.0 Hz"}},
        {"tap refused, no microphone",
         tapFails,
         std::nullopt,
         true,
         noDevice,
         {},
         {},
         {},
         {},
         0,
         {"no microphone to record, recording system audio only", "could not create the system audio tap (-50)"}},
        {"aggregate refused",
         aggregateFails,
         "usb",
         true,
         "creating the aggregate device failed with 1852797029",
         {},
         {},
         {},
         {},
         0,
         {}},
        {"16-bit microphone",
         integer,
         "usb",
         true,
         "the aggregate device does not deliver 32-bit float samples",
         {},
         {},
         {},
         {},
         0,
         {}},
        {"format unreadable",
         noFormat,
         "usb",
         true,
         "the aggregate device does not deliver 32-bit float samples",
         {},
         {},
         {},
         {},
         0,
         {}},
        {"no sample rate", noRate, "usb", true, "the aggregate device reports no sample rate", {}, {}, {}, {}, 0, {}},
    };
}

// Fixture whose load installs a simulated world that the HAL calls made by CaptureDevice then see.
class CaptureDeviceBuild : public SimulatedWorldTest {};

// The rows run in one fixture instance. The check for exactly one "aggregate.create" per row
// relies on each load starting a fresh trace and census.
TEST_F(CaptureDeviceBuild, EveryConfigurationBuildsItsLayoutOrFailsWithItsText) {
    for (const auto& c : buildCases()) {
        SCOPED_TRACE(c.name);
        load(c.world);
        std::vector<std::string> logs;
        auto log = [&](const std::string& line) { logs.push_back(line); };
        std::unique_ptr<CaptureDevice> device;
        try {
            device = CaptureDevice::build(c.input, c.systemAudio, log);
            // gtest only evaluates the streamed *c.error when the expectation fails, which is
            // exactly when c.error holds a value, so the dereference is reached only in that case.
            EXPECT_FALSE(c.error) << "built although it should fail with: " << *c.error;
        } catch (const CaptureError& error) {
            // Compares an optional string with the thrown text. A row without an error therefore
            // fails here if build throws at all.
            EXPECT_EQ(c.error, error.what());
        }
        // After a throw the pointer stays null, so failing rows skip the layout checks but still
        // reach the log and census checks below.
        if (device) {
            const auto& layout = device->layout();
            EXPECT_EQ(layout.micBuffers, c.mic);
            EXPECT_EQ(layout.systemBuffers, c.system);
            EXPECT_EQ(layout.inputName, c.inputName);
            EXPECT_EQ(layout.inputUID, c.inputUID);
            EXPECT_EQ(layout.sampleRate, c.sampleRate);
            // The per-lane accessor must agree with the stored ranges.
            EXPECT_EQ(layout.buffers(Lane::mic), c.mic);
            EXPECT_EQ(layout.buffers(Lane::system), c.system);
            EXPECT_EQ(device->requested(), c.input);
            // build only assembles the device; nothing runs until start is called.
            EXPECT_FALSE(device->running());

            // The dictionary names the microphone only when one was found, the
            // tap only when one was made.
            auto made = traceOf("aggregate.create");
            // Exactly one aggregate is created per successful build.
            ASSERT_EQ(made.size(), 1u);
            auto description = nlohmann::json::parse(made[0].detail);
            EXPECT_EQ(description["name"], "Korvane capture");
            EXPECT_EQ(description["private"], true);
            EXPECT_EQ(description["tapautostart"], false);
            // Master and subdevices follow inputName, not the uid. In the "cannot join" row the
            // microphone is still listed under both keys, even though the layout gives it no
            // buffers and no uid.
            EXPECT_EQ(description.contains("master"), c.inputName.has_value());
            EXPECT_EQ(description.contains("subdevices"), c.inputName.has_value());
            if (c.inputName) {
                EXPECT_EQ(description["master"], "usb");
                EXPECT_EQ(description["subdevices"], nlohmann::json::parse(R"([{"uid": "usb"}])"));
            }
            // The taps entry links the aggregate to the tap by the uuid recorded at tap creation,
            // with drift compensation on.
            EXPECT_EQ(description.contains("taps"), device->tap().has_value());
            if (device->tap()) {
                auto tap = nlohmann::json::parse(traceOf("tap.create").at(0).detail);
                EXPECT_EQ(description["taps"], nlohmann::json::array({{{"uid", tap["uuid"]}, {"drift", true}}}));
            }
            // Destroying here lets the census below check successful rows as well as failed ones.
            device->destroy();
        }
        EXPECT_EQ(logs, c.logs);
        // Nothing of a failed or destroyed device is left behind.
        auto census = sim().census();
        // A build that throws must already have torn down whatever tap or aggregate it had made.
        EXPECT_EQ(census.aggregates, 0u);
        EXPECT_EQ(census.taps, 0u);
        EXPECT_EQ(traceKinds("aggregate.create").size(), traceKinds("aggregate.destroy").size());
        EXPECT_EQ(traceKinds("tap.create").size(), traceKinds("tap.destroy").size());
    }
}

// The tap's process list holds a single entry, the HAL process object for this test's own pid, and
// the list is marked exclusive.
TEST_F(CaptureDeviceBuild, TheTapTakesEveryoneButThisProgram) {
    load(usbWorld());
    auto device = CaptureDevice::build(std::nullopt, true, [](const std::string&) {});
    auto tap = nlohmann::json::parse(traceOf("tap.create").at(0).detail);
    // processObject returns an optional. The ASSERT stops the test if the simulated HAL has no
    // object for this pid.
    auto self = HAL::processObject(static_cast<std::int32_t>(::getpid()));
    ASSERT_TRUE(self);
    EXPECT_EQ(tap["name"], "Korvane system audio");
    EXPECT_EQ(tap["private"], true);
    EXPECT_EQ(tap["mono"], true);
    EXPECT_EQ(tap["exclusive"], true);
    EXPECT_EQ(tap["mute"], "unmuted");
    EXPECT_EQ(tap["processes"], nlohmann::json::array({*self}));
}

// Two builds in one world must not collide. Each aggregate uid is a fixed prefix plus 36
// characters of uppercase hex digits and hyphens, the textual length of a UUID.
TEST_F(CaptureDeviceBuild, EveryBuildHasANewAggregateUid) {
    load(usbWorld());
    auto first = CaptureDevice::build("usb", true, [](const std::string&) {});
    auto second = CaptureDevice::build("usb", true, [](const std::string&) {});
    auto made = traceOf("aggregate.create");
    ASSERT_EQ(made.size(), 2u);
    std::string a = nlohmann::json::parse(made[0].detail)["uid"];
    std::string b = nlohmann::json::parse(made[1].detail)["uid"];
    EXPECT_NE(a, b);
    const std::string prefix = "com.omrek.korvane.capture.";
    for (const auto& uid : {a, b}) {
        ASSERT_TRUE(uid.starts_with(prefix)) << uid;
        auto uuid = uid.substr(prefix.size());
        EXPECT_EQ(uuid.size(), 36u);
        // Lowercase hex digits would fail here.
        EXPECT_EQ(uuid.find_first_not_of("0123456789ABCDEF-"), std::string::npos) << uuid;
    }
}

// Started devices deliver their IO callbacks on this user-interactive queue.
class CaptureDeviceRun : public SimulatedWorldTest {
protected:
    platform::DispatchQueue queue{"test.capture", platform::QoS::userInteractive};
};

// A full lifecycle on a stereo microphone plus a tap, checked through the recorded trace and the
// census.
TEST_F(CaptureDeviceRun, StartsStopsAndDestroysEverythingItMade) {
    load(usbWorld(2));
    testsupport::CycleLog cycles;
    auto device = CaptureDevice::build("usb", true, [](const std::string&) {});
    device->start(queue, [&](const hal::AudioBufferList& buffers, const hal::AudioTimeStamp& time) {
        cycles.add(buffers, time);
    });
    EXPECT_TRUE(device->running());
    // waitFor returns false if the cycle count does not reach the target before its timeout.
    ASSERT_TRUE(cycles.waitFor(2));
    auto first = cycles.cycles()[0];
    // The stereo microphone fills one buffer with 2 channels, and the tap adds one mono buffer.
    EXPECT_EQ(first.channels, (std::vector<std::uint32_t>{2, 1}));

    device->stop();
    EXPECT_FALSE(device->running());
    // Restarting after stop with a callback that fails if it is ever called: the resumed cycles
    // must still reach the first callback.
    device->start(queue, [](const hal::AudioBufferList&, const hal::AudioTimeStamp&) { FAIL() << "replaced"; });
    auto resumedAt = cycles.size();
    ASSERT_TRUE(cycles.waitFor(resumedAt + 2)) << "a resume keeps the first callback";
    // The second destroy must do nothing, since the expected trace holds one destroy of each kind.
    device->destroy();
    device->destroy();
    // An empty sync returns only after work queued before it has run, so no callback is still in
    // flight when the trace is read.
    queue.sync([] {});

    // The tap is created before the aggregate and destroyed after it. A restart traces another
    // start but no second IOProc.
    std::vector<std::string> expected = {"tap.create",        "aggregate.create", "ioproc.create", "device.start",
                                         "device.stop",       "device.start",     "device.stop",   "ioproc.destroy",
                                         "aggregate.destroy", "tap.destroy"};
    // Only lifecycle kinds are kept; other trace entries such as listener or property reads are
    // filtered out.
    std::vector<std::string> kinds;
    for (const auto& kind : traceKinds()) {
        if (kind.starts_with("tap.") || kind.starts_with("aggregate.") || kind.starts_with("ioproc.") ||
            kind.starts_with("device.")) {
            kinds.push_back(kind);
        }
    }
    EXPECT_EQ(kinds, expected);
    auto census = sim().census();
    EXPECT_EQ(census.aggregates + census.taps + census.ioProcs, 0u);
}

// Leaving scope while the device is running must free the IOProc, the aggregate and the tap
// without an explicit stop or destroy.
TEST_F(CaptureDeviceRun, TheDestructorCleansUp) {
    load(usbWorld());
    {
        auto device = CaptureDevice::build("usb", true, [](const std::string&) {});
        device->start(queue, [](const hal::AudioBufferList&, const hal::AudioTimeStamp&) {});
    }
    queue.sync([] {});
    auto census = sim().census();
    EXPECT_EQ(census.aggregates + census.taps + census.ioProcs, 0u);
}

// Each HAL call that start makes can fail on its own, and its status must appear in the thrown
// text.
TEST_F(CaptureDeviceRun, StartFailuresCarryTheStatus) {
    const std::pair<const char*, const char*> cases[] = {
        {"AudioDeviceCreateIOProcIDWithBlock", "creating the IOProc failed with -10851"},
        {"AudioDeviceStart", "starting the aggregate device failed with -10851"},
    };
    for (const auto& [call, message] : cases) {
        SCOPED_TRACE(call);
        auto w = usbWorld();
        // The fault is injected before load, so the build itself succeeds and only start meets the
        // fault.
        w.faults.calls[call] = -10851;
        load(w);
        auto device = CaptureDevice::build("usb", true, [](const std::string&) {});
        try {
            device->start(queue, [](const hal::AudioBufferList&, const hal::AudioTimeStamp&) {});
            ADD_FAILURE() << "started";
        } catch (const CaptureError& error) {
            EXPECT_STREQ(error.what(), message);
        }
        EXPECT_FALSE(device->running());
        device->destroy();
        auto census = sim().census();
        EXPECT_EQ(census.aggregates + census.taps + census.ioProcs, 0u);
    }
}

}  // namespace
