/*
 * Checks the world file reader and the control line reader: parseWorld turns JSON into a World,
 * resolving relative paths against a given directory, and parseWorldEvent turns one line into an
 * event. The tests cover every section with its defaults, each event type, the message for each
 * kind of bad input, and the built-in default world.
 */
#include <gtest/gtest.h>

#include "Platform/HAL/World.hpp"

namespace {

using namespace platform::hal;

TEST(WorldFile, ReadsEveryPartOfAWorld) {
    // Reads every section at once; the second argument is the base directory for relative paths.
    auto world = parseWorld(R"({
      "devices": [
        {"uid": "usb", "name": "USB Mic", "transport": "usb", "sampleRate": 44100, "bufferFrames": 441,
         "input": [{"channels": 2, "format": {"float": false, "bits": 16},
                    "signals": [{"type": "tone", "frequency": 500}, "silence"]}]},
        {"uid": "hidden", "hidden": true, "transport": "virt", "aggregatable": false,
         "input": [{"signal": {"type": "file", "path": "sounds/a.wav", "loop": false, "gain": 0.5}}]},
        {"uid": "out", "output": [{"channels": 2}]}
      ],
      "defaultInput": "usb", "defaultOutput": null,
      "processes": [{"pid": 77, "bundleId": "com.example.app", "executable": "app", "responsiblePid": 70,
                     "runningInput": true, "inputDevices": ["usb"], "output": {"type": "noise", "seed": 9}}],
      "self": {"bundleId": "com.omrek.korvane"},
      "applications": [{"pid": 70, "bundleId": "com.example.app", "name": "App"}],
      "permissions": {"microphone": "denied", "accessibility": false},
      "faults": {"calls": {"AudioDeviceStart": "nope"},
                 "properties": [{"object": "aggregate", "selector": "nsrt", "scope": "global", "status": -50}]},
      "events": [{"at": 1.5, "type": "removeDevice", "device": "usb"},
                 {"at": 0.5, "type": "stallCallbacks", "seconds": 3}],
      "controlPipe": "run/control", "trace": "/tmp/trace.jsonl", "sleepReplyTimeout": 2
    })",
                            "/worlds");

    ASSERT_EQ(world.devices.size(), 3u);
    const auto& usb = world.devices[0];
    // The transport name becomes the transport type constant, and numbers keep their values.
    EXPECT_EQ(usb.transportType, kAudioDeviceTransportTypeUSB);
    EXPECT_EQ(usb.sampleRate, 44100);
    EXPECT_EQ(usb.bufferFrames, 441u);
    ASSERT_EQ(usb.input.size(), 1u);
    EXPECT_EQ(usb.input[0].channels, 2u);
    EXPECT_FALSE(usb.input[0].format.isFloat);
    EXPECT_EQ(usb.input[0].format.bitsPerChannel, 16u);
    // Two channels with a signals list take one signal per channel in order; a bare string such as
    // silence counts as a signal too.
    EXPECT_EQ(usb.input[0].signals, (std::vector{SignalDescription::tone(500), SignalDescription::silence()}));
    EXPECT_EQ(world.devices[1].name, "hidden");  // the name defaults to the uid
    EXPECT_TRUE(world.devices[1].hidden);
    EXPECT_FALSE(world.devices[1].aggregatable);
    // The relative file path gains the base directory, and loop and gain carry over.
    EXPECT_EQ(world.devices[1].input[0].signals[0], SignalDescription::file("/worlds/sounds/a.wav", false, 0.5));
    EXPECT_EQ(world.defaultInput, "usb");
    EXPECT_EQ(world.defaultOutput, std::nullopt);
    ASSERT_EQ(world.processes.size(), 1u);
    EXPECT_EQ(world.processes[0].responsiblePid, 70);
    EXPECT_EQ(world.processes[0].inputDevices, std::vector<std::string>{"usb"});
    // A noise signal given only a seed gets amplitude 0.05.
    EXPECT_EQ(world.processes[0].output, SignalDescription::noise(0.05, 9));
    EXPECT_EQ(world.selfBundleId, "com.omrek.korvane");
    EXPECT_EQ(world.applications[0].name, "App");
    EXPECT_EQ(world.permissions.microphone, AuthorizationStatus::denied);
    EXPECT_FALSE(world.permissions.accessibility);
    // The string status nope becomes the illegal-operation error.
    EXPECT_EQ(world.faults.calls.at("AudioDeviceStart"), kAudioHardwareIllegalOperationError);
    EXPECT_EQ(world.faults.properties[0], (PropertyFault{"aggregate", kAudioDevicePropertyNominalSampleRate,
                                                         kAudioObjectPropertyScopeGlobal, -50}));
    ASSERT_EQ(world.events.size(), 2u);
    // Events stay in file order, 1.5 before 0.5; parsing does not sort them by time.
    EXPECT_EQ(world.events[0].at, 1.5);
    EXPECT_EQ(std::get<event::RemoveDevice>(world.events[0].event).uid, "usb");
    EXPECT_EQ(std::get<event::StallCallbacks>(world.events[1].event).seconds, 3.0);
    // The relative pipe path is resolved against the base directory, while the absolute trace path
    // is kept.
    EXPECT_EQ(world.controlPipe, std::filesystem::path("/worlds/run/control"));
    EXPECT_EQ(world.traceFile, std::filesystem::path("/tmp/trace.jsonl"));
    EXPECT_EQ(world.sleepReplyTimeout, 2.0);
}

TEST(WorldFile, ReadsEveryKindOfControlLine) {
    const std::pair<const char*, const char*> lines[] = {
        {R"({"type": "addDevice", "device": {"uid": "x", "input": [{}]}})", "addDevice"},
        {R"({"type": "removeDevice", "device": "x"})", "removeDevice"},
        {R"({"type": "setDefaultInput", "device": null})", "setDefaultInput"},
        {R"({"type": "setDefaultOutput", "device": "x"})", "setDefaultOutput"},
        {R"({"type": "stallCallbacks"})", "stallCallbacks"},
        {R"({"type": "resumeCallbacks", "device": "x"})", "resumeCallbacks"},
        {R"({"type": "canSleep"})", "canSleep"},
        {R"({"type": "sleep"})", "sleep"},
        {R"({"type": "wake"})", "wake"},
        {R"({"type": "setMicrophonePermission", "status": "restricted"})", "setMicrophonePermission"},
        {R"({"type": "setAccessibility", "trusted": true})", "setAccessibility"},
        {R"({"type": "addProcess", "process": {"pid": 5}})", "addProcess"},
        {R"({"type": "updateProcess", "process": {"pid": 5, "runningOutput": true}})", "updateProcess"},
        {R"({"type": "removeProcess", "pid": 5})", "removeProcess"},
        {R"({"type": "setSignal", "device": "x", "signal": {"type": "noise"}})", "setSignal"},
    };
    // Each of the fifteen control line types parses, and eventTypeName gives back the same type
    // string.
    for (const auto& [line, type] : lines) {
        EXPECT_EQ(eventTypeName(parseWorldEvent(line)), type) << line;
    }
}

TEST(WorldFile, NamesWhereAWorldIsWrong) {
    // Each message starts with the path to the bad value, and matching is by substring so more
    // text may surround it. A number too large for a double counts as invalid JSON. Channels must
    // lie between 1 and 64, so 0, 65 and the largest 64-bit value are out of range and 1.5 is not
    // an integer. A pid of 0 is out of range. A scripted event needs at, and its keys must suit
    // its type.
    const std::pair<const char*, const char*> cases[] = {
        {"[1, 2", "the world is not valid JSON"},
        {R"({"sleepReplyTimeout": 1e999})", "the world is not valid JSON"},
        {R"({"devises": []})", "devises: unknown key"},
        {R"({"devices": [{"name": "x"}]})", "devices[0]: missing \"uid\""},
        {R"({"devices": [{"uid": "a"}, {"uid": "a"}]})", "devices[1]: uid \"a\" is used twice"},
        {R"({"devices": [{"uid": "a", "input": [{"channels": 0}]}]})", "devices[0].input[0].channels: out of range"},
        {R"({"devices": [{"uid": "a", "input": [{"channels": 65}]}]})", "devices[0].input[0].channels: out of range"},
        {R"({"devices": [{"uid": "a", "input": [{"channels": 18446744073709551615}]}]})",
         "devices[0].input[0].channels: out of range"},
        {R"({"devices": [{"uid": "a", "input": [{"channels": 1.5}]}]})",
         "devices[0].input[0].channels: expected an integer"},
        {R"({"devices": [{"uid": "a", "input": [{"channels": 2, "signals": ["silence", "silence", "silence"]}]}]})",
         "devices[0].input[0]: \"signals\" needs one signal per channel"},
        {R"({"devices": [{"uid": "a", "transport": "floppy"}]})", "devices[0].transport: unknown transport type"},
        {R"({"devices": [{"uid": "a", "input": [{"signal": {"type": "hum"}}]}]})",
         "devices[0].input[0].signal.type: unknown signal type \"hum\""},
        {R"({"devices": [{"uid": "a", "sampleRate": "fast"}]})", "devices[0].sampleRate: expected a number"},
        {R"({"defaultInput": "nope"})", "defaultInput: no device has uid \"nope\""},
        {R"({"processes": [{"pid": 0}]})", "processes[0].pid: out of range"},
        {R"({"permissions": {"microphone": "maybe"}})", "permissions.microphone: unknown authorization \"maybe\""},
        {R"({"faults": {"calls": {"AudioDeviceStop": 1}}})", "faults.calls.AudioDeviceStop: unknown key"},
        {R"({"events": [{"type": "sleep"}]})", "events[0]: a scripted event needs \"at\""},
        {R"({"events": [{"at": 1, "type": "nap"}]})", "events[0].type: unknown event type \"nap\""},
        {R"({"events": [{"at": 1, "type": "sleep", "device": "x"}]})",
         "events[0].device: unknown key for a \"sleep\" event"},
        {R"({"events": [{"at": 1, "type": "removeDevice"}]})", "a \"removeDevice\" event needs \"device\""},
    };
    for (const auto& [text, message] : cases) {
        try {
            parseWorld(text);
            // Reaching this line means bad input was accepted.
            ADD_FAILURE() << "accepted: " << text;
        } catch (const WorldError& error) {
            EXPECT_NE(std::string(error.what()).find(message), std::string::npos)
                << text << "\n  gave: " << error.what();
        }
    }
}

TEST(WorldFile, AControlLineCannotBeScheduled) {
    // A control line may not carry at.
    EXPECT_THROW(parseWorldEvent(R"({"type": "sleep", "at": 3})"), WorldError);
    EXPECT_THROW(parseWorldEvent(R"({"type": "setDefaultInput"})"), WorldError);  // null must be said
}

TEST(WorldFile, DefaultWorldHasAMicrophoneAnOutputAndAPlayer) {
    // The built-in world holds a 48 kHz mono microphone with a tone and an output device, both set
    // as defaults, plus one process playing a tone, with microphone access and accessibility
    // granted.
    auto world = World::defaultWorld();
    ASSERT_EQ(world.devices.size(), 2u);
    EXPECT_EQ(world.devices[0].sampleRate, 48000);
    ASSERT_EQ(world.devices[0].input.size(), 1u);
    EXPECT_EQ(world.devices[0].input[0].channels, 1u);
    EXPECT_EQ(world.devices[0].input[0].signals[0].kind, SignalDescription::Kind::tone);
    EXPECT_FALSE(world.devices[1].output.empty());
    EXPECT_EQ(world.defaultInput, world.devices[0].uid);
    EXPECT_EQ(world.defaultOutput, world.devices[1].uid);
    ASSERT_EQ(world.processes.size(), 1u);
    EXPECT_TRUE(world.processes[0].runningOutput);
    EXPECT_EQ(world.processes[0].output.kind, SignalDescription::Kind::tone);
    EXPECT_EQ(world.permissions.microphone, AuthorizationStatus::authorized);
    EXPECT_TRUE(world.permissions.accessibility);
}

}  // namespace
