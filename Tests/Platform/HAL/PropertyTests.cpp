/*
 * Exercises the simulated audio hardware layer through its property calls: each test loads a
 * world, either the default one or JSON, then reads devices, streams, processes and defaults by
 * object ID and selector. Some tests inject per-property failures, and one listens for changes.
 * The helpers wrap three reads: the two-step size-then-data read for ID lists, a sized read for
 * fixed-size values, and the string read for text. Listener blocks are delivered on the dispatch
 * queue they were registered with, so tests drain the main loop before checking counters. Events
 * applied through sim() change the world and throw when they name something missing or already
 * present.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include "Platform/Dispatch/DispatchQueue.hpp"
#include "Platform/Dispatch/MainLoop.hpp"
#include "Platform/HAL/Privacy.hpp"
#include "Tests/Support/HAL/SimulatedWorld.hpp"

namespace {

using namespace platform::hal;
using testsupport::SimulatedWorldTest;

// Builds an address on the main element; the scope is global unless given, so device-wide
// properties need only the selector.
AudioObjectPropertyAddress at(AudioObjectPropertySelector selector,
                              AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) {
    return {selector, scope, kAudioObjectPropertyElementMain};
}

// Reads an ID list in two calls: the size query gives a byte count, which is divided by 4, the
// size of one AudioObjectID, to size the vector the data read fills; a 12-byte answer yields three
// IDs. Failures are reported with EXPECT so the test goes on, and an empty answer gives an empty
// vector.
std::vector<AudioObjectID> ids(AudioObjectID object, AudioObjectPropertyAddress address) {
    std::uint32_t size = 0;
    EXPECT_EQ(AudioObjectGetPropertyDataSize(object, &address, 0, nullptr, &size), 0);
    std::vector<AudioObjectID> list(size / 4);
    EXPECT_EQ(AudioObjectGetPropertyData(object, &address, 0, nullptr, &size, list.data()), 0);
    return list;
}

// Reads one fixed-size value with the size set to sizeof T and returns the status next to the
// value so tests can check either; on failure the value stays value-initialized unless the call
// wrote to it.
template <class T>
std::pair<OSStatus, T> scalar(AudioObjectID object, AudioObjectPropertyAddress address) {
    T value{};
    std::uint32_t size = sizeof value;
    auto status = AudioObjectGetPropertyData(object, &address, 0, nullptr, &size, &value);
    return {status, value};
}

// Reads text through the string call, the one path that yields text here; the optional stays empty
// if nothing was written.
std::optional<std::string> text(AudioObjectID object, AudioObjectPropertySelector selector) {
    auto address = at(selector);
    std::optional<std::string> value;
    EXPECT_EQ(AudioObjectGetPropertyString(object, &address, &value), 0);
    return value;
}

// Scans the system device list and compares each UID; returns kAudioObjectUnknown when none
// matches, which later reads treat as an object that does not exist.
AudioObjectID deviceWithUid(const std::string& uid) {
    for (auto id : ids(kAudioObjectSystemObject, at(kAudioHardwarePropertyDevices))) {
        if (text(id, kAudioDevicePropertyDeviceUID) == uid) {
            return id;
        }
    }
    return kAudioObjectUnknown;
}

// Fixture giving each test its own simulated world through load, loadJson and sim.
class Properties : public SimulatedWorldTest {};

TEST_F(Properties, DevicesOfTheDefaultWorld) {
    load(World::defaultWorld());
    auto devices = ids(kAudioObjectSystemObject, at(kAudioHardwarePropertyDevices));
    // The default world holds the microphone and the speaker, listed in that order.
    ASSERT_EQ(devices.size(), 2u);
    auto mic = devices[0];
    auto speaker = devices[1];
    EXPECT_EQ(text(mic, kAudioDevicePropertyDeviceUID), "BuiltInMicrophoneDevice");
    EXPECT_EQ(text(mic, kAudioObjectPropertyName), "Built-in Microphone");
    EXPECT_EQ((scalar<AudioObjectID>(kAudioObjectSystemObject, at(kAudioHardwarePropertyDefaultInputDevice)).second),
              mic);
    EXPECT_EQ((scalar<AudioObjectID>(kAudioObjectSystemObject, at(kAudioHardwarePropertyDefaultOutputDevice)).second),
              speaker);
    EXPECT_EQ((scalar<std::uint32_t>(mic, at(kAudioDevicePropertyTransportType)).second),
              kAudioDeviceTransportTypeBuiltIn);
    EXPECT_EQ((scalar<double>(mic, at(kAudioDevicePropertyNominalSampleRate)).second), 48000.0);
    // Scope splits the stream lists: the microphone has one input stream, and the speaker has none
    // on the input side and one on the output side.
    EXPECT_EQ(ids(mic, at(kAudioDevicePropertyStreams, kAudioObjectPropertyScopeInput)).size(), 1u);
    EXPECT_EQ(ids(speaker, at(kAudioDevicePropertyStreams, kAudioObjectPropertyScopeInput)).size(), 0u);
    EXPECT_EQ(ids(speaker, at(kAudioDevicePropertyStreams, kAudioObjectPropertyScopeOutput)).size(), 1u);

    auto stream = ids(mic, at(kAudioDevicePropertyStreams, kAudioObjectPropertyScopeInput))[0];
    // The microphone stream's virtual format is mono 32-bit float linear PCM at the device's 48
    // kHz rate.
    auto [status, format] = scalar<AudioStreamBasicDescription>(stream, at(kAudioStreamPropertyVirtualFormat));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(format.mFormatID, kAudioFormatLinearPCM);
    EXPECT_TRUE(format.mFormatFlags & kAudioFormatFlagIsFloat);
    EXPECT_EQ(format.mBitsPerChannel, 32u);
    EXPECT_EQ(format.mChannelsPerFrame, 1u);
    EXPECT_EQ(format.mSampleRate, 48000.0);

    // Text goes through the string read only; unknown properties and objects fail.
    std::uint32_t size = 8;
    // The buffer is as large as the size query reports for the UID, so the refusal below comes
    // from the property being text, not from a short buffer.
    char buffer[8];
    auto uid = at(kAudioDevicePropertyDeviceUID);
    EXPECT_EQ(AudioObjectGetPropertyDataSize(mic, &uid, 0, nullptr, &size), 0);
    EXPECT_EQ(size, 8u);
    EXPECT_NE(AudioObjectGetPropertyData(mic, &uid, 0, nullptr, &size, buffer), 0);
    // A selector no object knows gives the unknown-property error, and an ID no object has,
    // 999999, gives the bad-object error.
    EXPECT_EQ((scalar<std::uint32_t>(mic, at(fourCharCode("zzzz"))).first), kAudioHardwareUnknownPropertyError);
    EXPECT_EQ((scalar<std::uint32_t>(999999, at(kAudioDevicePropertyIsHidden)).first), kAudioHardwareBadObjectError);
    // A scalar needs room for itself.
    std::uint16_t small;
    size = sizeof small;
    auto rate = at(kAudioDevicePropertyNominalSampleRate);
    // The sample rate is an 8-byte double, so a 2-byte buffer is refused with the bad-size error.
    EXPECT_EQ(AudioObjectGetPropertyData(mic, &rate, 0, nullptr, &size, &small), kAudioHardwareBadPropertySizeError);
}

TEST_F(Properties, ProcessesAndTheirDevices) {
    load(World::defaultWorld());
    auto processes = ids(kAudioObjectSystemObject, at(kAudioHardwarePropertyProcessObjectList));
    ASSERT_EQ(processes.size(), 2u);  // the player and this program
    auto player = processes[0];
    // The player is the first process, with pid 4242, running output but not input.
    EXPECT_EQ((scalar<std::int32_t>(player, at(kAudioProcessPropertyPID)).second), 4242);
    EXPECT_EQ(text(player, kAudioProcessPropertyBundleID), "org.example.MusicPlayer");
    EXPECT_EQ((scalar<std::uint32_t>(player, at(kAudioProcessPropertyIsRunningOutput)).second), 1u);
    EXPECT_EQ((scalar<std::uint32_t>(player, at(kAudioProcessPropertyIsRunningInput)).second), 0u);
    // The player's output-scope device list holds just the speaker, compared by ID.
    EXPECT_EQ(ids(player, at(kAudioProcessPropertyDevices, kAudioObjectPropertyScopeOutput)),
              std::vector{deviceWithUid("BuiltInSpeakerDevice")});
    EXPECT_TRUE(ids(player, at(kAudioProcessPropertyDevices, kAudioObjectPropertyScopeInput)).empty());
    // The output device plays, so it runs somewhere; the microphone does not.
    EXPECT_EQ(
        (scalar<std::uint32_t>(deviceWithUid("BuiltInSpeakerDevice"), at(kAudioDevicePropertyDeviceIsRunningSomewhere))
             .second),
        1u);
    EXPECT_EQ((scalar<std::uint32_t>(deviceWithUid("BuiltInMicrophoneDevice"),
                                     at(kAudioDevicePropertyDeviceIsRunningSomewhere))
                   .second),
              0u);

    auto translate = at(kAudioHardwarePropertyTranslatePIDToProcessObject);
    // Translates three pids: this program's own, the player's and one no process has; the pid
    // itself is passed as the qualifier, with its size.
    for (std::int32_t pid : {static_cast<std::int32_t>(::getpid()), 4242, 31337}) {
        // Starting from 123 shows that the call writes kAudioObjectUnknown for the unmatched pid
        // instead of leaving the buffer as it was.
        AudioObjectID object = 123;
        std::uint32_t size = sizeof object;
        ASSERT_EQ(AudioObjectGetPropertyData(kAudioObjectSystemObject, &translate, sizeof pid, &pid, &size, &object),
                  0);
        if (pid == 31337) {
            EXPECT_EQ(object, kAudioObjectUnknown);
        } else {
            EXPECT_EQ((scalar<std::int32_t>(object, at(kAudioProcessPropertyPID)).second), pid);
        }
    }
    // The default world grants microphone access and accessibility trust.
    EXPECT_EQ(microphoneAuthorizationStatus(), AuthorizationStatus::authorized);
    EXPECT_TRUE(accessibilityTrusted());
}

TEST_F(Properties, InjectedFailures) {
    // Each injected failure names an object (system, a device UID or pid:N), a selector, an
    // optional scope and a status; a number is returned as it stands, while the strings used here
    // become the unspecified error and the illegal-operation error, as the checks below show.
    loadJson(R"({
      "devices": [{"uid": "mic", "input": [{}]}],
      "processes": [{"pid": 50, "runningOutput": true}],
      "faults": {"properties": [
        {"object": "system", "selector": "dIn ", "status": "what"},
        {"object": "mic", "selector": "tran", "status": -1},
        {"object": "mic", "selector": "stm#", "scope": "input", "status": "nope"},
        {"object": "mic", "selector": "sfmt", "status": 7},
        {"object": "pid:50", "selector": "piro", "status": 8}
      ]}
    })");
    auto mic = deviceWithUid("mic");
    // The global-scope stream list still reads while the input-scope read below fails, so a
    // failure bound to one scope leaves the other scopes alone; this read also supplies the stream
    // for the format check.
    auto stream = ids(mic, at(kAudioDevicePropertyStreams, kAudioObjectPropertyScopeGlobal))[0];
    auto player = ids(kAudioObjectSystemObject, at(kAudioHardwarePropertyProcessObjectList))[0];
    EXPECT_EQ((scalar<AudioObjectID>(kAudioObjectSystemObject, at(kAudioHardwarePropertyDefaultInputDevice)).first),
              kAudioHardwareUnspecifiedError);
    EXPECT_EQ((scalar<std::uint32_t>(mic, at(kAudioDevicePropertyTransportType)).first), -1);
    std::uint32_t size = 0;
    auto inputStreams = at(kAudioDevicePropertyStreams, kAudioObjectPropertyScopeInput);
    // Injected failures hit the size query as well as the data read.
    EXPECT_EQ(AudioObjectGetPropertyDataSize(mic, &inputStreams, 0, nullptr, &size),
              kAudioHardwareIllegalOperationError);
    EXPECT_EQ((scalar<AudioStreamBasicDescription>(stream, at(kAudioStreamPropertyVirtualFormat)).first), 7);
    EXPECT_EQ((scalar<std::uint32_t>(player, at(kAudioProcessPropertyIsRunningOutput)).first), 8);
    // Other properties of the same objects still read.
    EXPECT_EQ((scalar<std::uint32_t>(mic, at(kAudioDevicePropertyIsHidden)).first), 0);
    EXPECT_EQ((scalar<std::uint32_t>(player, at(kAudioProcessPropertyIsRunningInput)).first), 0);
}

TEST_F(Properties, ListenersHearChangesOnTheirQueueAndGoByIdentity) {
    load(World::defaultWorld());
    int devicesChanged = 0, defaultChanged = 0, other = 0;
    auto devices = at(kAudioHardwarePropertyDevices);
    auto defaultInput = at(kAudioHardwarePropertyDefaultInputDevice);
    // Each delivery to this block carries exactly one address, the device list.
    auto onDevices = makePropertyListenerBlock([&](std::uint32_t n, const AudioObjectPropertyAddress* addresses) {
        EXPECT_EQ(n, 1u);
        EXPECT_EQ(addresses[0], devices);
        ++devicesChanged;
    });
    auto onDefault =
        makePropertyListenerBlock([&](std::uint32_t, const AudioObjectPropertyAddress*) { ++defaultChanged; });
    auto onOther = makePropertyListenerBlock([&](std::uint32_t, const AudioObjectPropertyAddress*) { ++other; });
    auto& main = platform::DispatchQueue::main();
    ASSERT_EQ(AudioObjectAddPropertyListenerBlock(kAudioObjectSystemObject, &devices, &main, onDevices), 0);
    ASSERT_EQ(AudioObjectAddPropertyListenerBlock(kAudioObjectSystemObject, &defaultInput, &main, onDefault), 0);
    // A second block on the same address is called and counted separately from the first.
    ASSERT_EQ(AudioObjectAddPropertyListenerBlock(kAudioObjectSystemObject, &devices, &main, onOther), 0);

    sim().apply(event::AddDevice{testsupport::microphone("usb", "USB Mic")});
    EXPECT_EQ(devicesChanged, 0) << "delivered asynchronously, on the main queue";
    // Draining the main loop runs the queued notifications; adding a device notifies the
    // device-list listeners but not the default-input listener.
    platform::MainLoop::drain();
    EXPECT_EQ(devicesChanged, 1);
    EXPECT_EQ(other, 1);
    EXPECT_EQ(defaultChanged, 0);

    sim().apply(event::SetDefaultInput{"usb"});
    sim().apply(event::SetDefaultInput{"usb"});  // no change, no call
    platform::MainLoop::drain();
    // Setting the same default twice gives a single call, because the repeated value is no change.
    EXPECT_EQ(defaultChanged, 1);

    // The removal names the very block that was added.
    auto lookalike = makePropertyListenerBlock([&](std::uint32_t, const AudioObjectPropertyAddress*) { ++other; });
    // The lookalike has the same body but is a different block, so removing it fails; listeners
    // are matched by the block object, not by what it does.
    EXPECT_NE(AudioObjectRemovePropertyListenerBlock(kAudioObjectSystemObject, &devices, &main, lookalike), 0);
    EXPECT_EQ(AudioObjectRemovePropertyListenerBlock(kAudioObjectSystemObject, &devices, &main, onOther), 0);

    // Unplugging the default input changes both the list and the default.
    sim().apply(event::RemoveDevice{"usb"});
    platform::MainLoop::drain();
    EXPECT_EQ(devicesChanged, 2);
    EXPECT_EQ(defaultChanged, 2);
    // other stays at 1 because its block was removed before the unplug.
    EXPECT_EQ(other, 1);
    // With the USB microphone gone, the default input is the built-in microphone again.
    EXPECT_EQ(text(scalar<AudioObjectID>(kAudioObjectSystemObject, defaultInput).second, kAudioDevicePropertyDeviceUID),
              "BuiltInMicrophoneDevice");
}

TEST_F(Properties, EventsThatCannotApplySayWhy) {
    load(World::defaultWorld());
    // Each of the five events names something missing or already present, throws WorldError and
    // leaves an event.failed trace record, hence the count of 5 at the end.
    EXPECT_THROW(sim().apply(event::RemoveDevice{"nothing"}), WorldError);
    EXPECT_THROW(sim().apply(event::SetDefaultInput{"nothing"}), WorldError);
    EXPECT_THROW(sim().apply(event::AddDevice{testsupport::microphone("BuiltInMicrophoneDevice", "again")}),
                 WorldError);
    ProcessDescription twin;
    twin.pid = 4242;
    EXPECT_THROW(sim().apply(event::AddProcess{twin}), WorldError);
    // Removing this program's own process is refused too.
    EXPECT_THROW(sim().apply(event::RemoveProcess{static_cast<std::int32_t>(::getpid())}), WorldError);
    EXPECT_EQ(testsupport::traceKinds("event.failed").size(), 5u);
}

}  // namespace
