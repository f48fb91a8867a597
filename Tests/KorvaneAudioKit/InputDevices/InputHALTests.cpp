/*
 * Exercises InputHAL's listing of selectable input devices against a simulated CoreAudio world,
 * InputState::resolve's fallback from a chosen device to the system default, and InputHAL::watch's
 * notifications. Fixture tests load a World before reading state, and fault entries make chosen
 * property reads fail. Watch callbacks are queued on the main loop, so each step applies an event,
 * checks that nothing fired yet, then drains MainLoop and counts the calls.
 */
#include <gtest/gtest.h>

#include "KorvaneAudioKit/CoreAudio/CaptureDevice.hpp"
#include "KorvaneAudioKit/InputDevices/InputHAL.hpp"
#include "Platform/Dispatch/MainLoop.hpp"
#include "Tests/Support/HAL/SimulatedWorld.hpp"

namespace {

using namespace korvane;
namespace hal = platform::hal;
using testsupport::SimulatedWorldTest;

// Each device's name is built from its uid, so listings can be checked by name; the transport
// defaults to USB.
hal::DeviceDescription input(std::string uid, std::uint32_t transport = hal::kAudioDeviceTransportTypeUSB) {
    auto device = testsupport::microphone(uid, "Name of " + uid);
    device.transportType = transport;
    return device;
}

// Every kind of device the listing must tell apart.
hal::World crowd() {
    // The expected listing keeps builtin, usb, unknown-transport and virtual. Hidden, output-only
    // and both aggregate kinds are dropped, and so is a device whose name cannot be read. A failed
    // transport read does not exclude a device.
    hal::World world;
    world.devices.push_back(input("builtin", hal::kAudioDeviceTransportTypeBuiltIn));
    auto hidden = input("hidden");
    hidden.hidden = true;
    world.devices.push_back(hidden);
    world.devices.push_back(hal::DeviceDescription::speaker("speaker", "Speakers"));
    world.devices.push_back(input("aggregate", hal::kAudioDeviceTransportTypeAggregate));
    world.devices.push_back(input("auto-aggregate", hal::kAudioDeviceTransportTypeAutoAggregate));
    world.devices.push_back(input("usb"));
    world.devices.push_back(input("nameless"));
    world.devices.push_back(input("unknown-transport"));
    world.devices.push_back(input("virtual", hal::kAudioDeviceTransportTypeVirtual));
    // These two faults make the name and transport reads fail for those uids.
    world.faults.properties.push_back({"nameless", hal::kAudioObjectPropertyName, std::nullopt, -1});
    world.faults.properties.push_back({"unknown-transport", hal::kAudioDevicePropertyTransportType, std::nullopt, -1});
    // The default is reported even though the list leaves it out.
    world.defaultInput = "hidden";
    world.defaultOutput = "speaker";
    return world;
}

// Keeps InputHAL's order, so comparisons check the order as well as membership.
std::vector<std::string> uids(const InputState& state) {
    std::vector<std::string> list;
    for (const auto& device : state.devices) {
        list.push_back(device.uid);
    }
    return list;
}

class InputListing : public SimulatedWorldTest {};

TEST_F(InputListing, ListsOnlyDevicesAUserCanChoose) {
    load(crowd());
    auto state = InputHAL::state();
    // The listing follows the world's device order, which puts usb at index 1.
    EXPECT_EQ(uids(state), (std::vector<std::string>{"builtin", "usb", "unknown-transport", "virtual"}));
    EXPECT_EQ(state.devices[1].name, "Name of usb");
    EXPECT_EQ(state.systemDefault, "hidden");
    // InputState::current() must agree with InputHAL::state() for the same world.
    EXPECT_EQ(InputState::current(), state);

    // Our own capture device is an aggregate: it never shows.
    auto device = CaptureDevice::build("usb", true, [](const std::string&) {});
    EXPECT_EQ(InputHAL::state(), state);
}

TEST_F(InputListing, DefaultInputReadFailuresGiveNoDefault) {
    auto world = crowd();
    // Three separate ways to lose the default: the system's default-input read fails, the default
    // device's UID read fails, or there is no default. Each gives nullopt.
    world.faults.properties.push_back({"system", hal::kAudioHardwarePropertyDefaultInputDevice, std::nullopt, -1});
    load(world);
    EXPECT_EQ(InputHAL::state().systemDefault, std::nullopt);

    world = crowd();
    world.faults.properties.push_back({"hidden", hal::kAudioDevicePropertyDeviceUID, std::nullopt, -1});
    load(world);
    EXPECT_EQ(InputHAL::state().systemDefault, std::nullopt);

    world = crowd();
    world.defaultInput.reset();
    load(world);
    EXPECT_EQ(InputHAL::state().systemDefault, std::nullopt);
    // Losing the default does not shrink the listing.
    EXPECT_EQ(uids(InputHAL::state()).size(), 4u);
}

// resolve returns the chosen uid when the list holds that exact uid; otherwise it returns the
// system default, and if there is none, nullopt.
TEST(InputResolution, ChosenDeviceThenSystemDefaultThenNothing) {
    InputState withDefault{{{"builtin", "Built-in"}, {"usb", "USB"}}, "builtin"};
    InputState withoutDefault{{{"usb", "USB"}}, std::nullopt};
    struct Case {
        const InputState& state;
        InputSelection selection;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {withDefault, InputSelection::device("usb"), "usb"},
        {withDefault, InputSelection::device("unplugged"), "builtin"},
        {withDefault, InputSelection::device("USB"), "builtin"},  // uids compare exactly
        {withDefault, InputSelection::systemDefault(), "builtin"},
        {withoutDefault, InputSelection::device("unplugged"), std::nullopt},
        {withoutDefault, InputSelection::systemDefault(), std::nullopt},
        {withoutDefault, InputSelection::device("usb"), "usb"},
    };
    for (const auto& c : cases) {
        // A failing case is labelled with its uid, or "(default)" for a system-default selection.
        EXPECT_EQ(c.state.resolve(c.selection), c.expected) << c.selection.uid().value_or("(default)");
    }
    // An optional uid converts to a selection: a value picks that device, and nullopt follows the
    // system default.
    EXPECT_EQ(InputSelection(std::string("usb")), InputSelection::device("usb"));
    EXPECT_EQ(InputSelection(std::nullopt), InputSelection::systemDefault());
    EXPECT_EQ(InputSelection::systemDefault().uid(), std::nullopt);
}

TEST_F(InputListing, WatchersHearUnplugsAndDefaultChangesOnTheMainThread) {
    load(crowd());
    int calls = 0;
    InputHAL::watch([&] { ++calls; });
    struct Step {
        hal::WorldEvent event;
        int calls;  // callbacks that step causes
    };
    // Setting the same default twice fires only once because nothing changed. Removing builtin,
    // which is then the default, fires twice. A permission change is not an input change.
    const Step steps[] = {
        {hal::event::RemoveDevice{"usb"}, 1},         // the list
        {hal::event::SetDefaultInput{"builtin"}, 1},  // the default
        {hal::event::SetDefaultInput{"builtin"}, 0},  // no change
        {hal::event::AddDevice{input("usb")}, 1},     // plugged in again
        {hal::event::RemoveDevice{"builtin"}, 2},     // the list and the default
        {hal::event::SetMicrophonePermission{hal::AuthorizationStatus::denied}, 0},
    };
    for (const auto& step : steps) {
        int before = calls;
        sim().apply(step.event);
        // Callbacks are posted rather than run inside apply, so the count must hold until the
        // queue is drained.
        EXPECT_EQ(calls, before) << "called before the main queue ran";
        platform::MainLoop::drain();
        EXPECT_EQ(calls - before, step.calls) << hal::eventTypeName(step.event);
    }
    // A choice whose device went away falls back to the new default.
    auto state = InputHAL::state();
    // builtin is gone, so a selection of it resolves to the new default, which must exist.
    EXPECT_EQ(state.resolve(InputSelection::device("builtin")), state.systemDefault);
    EXPECT_TRUE(state.systemDefault.has_value());
}

TEST_F(InputListing, ANewDefaultLeavesAPresentChoiceAlone) {
    load(crowd());
    auto selection = InputSelection::device("usb");
    auto before = InputHAL::state();
    sim().apply(hal::event::SetDefaultInput{"builtin"});
    auto after = InputHAL::state();
    EXPECT_EQ(before.resolve(selection), after.resolve(selection));
    // The state differs, yet a selection of a device that is still present resolves the same way.
    EXPECT_NE(before, after);
    EXPECT_EQ(after.systemDefault, "builtin");
}

}  // namespace
