#pragma once

// The simulated world: audio devices, processes, applications, privacy
// settings, injected failures and scripted events. Written as JSON (see
// docs/simulated-world.md) or built in code by tests.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "Platform/HAL/CoreAudioTypes.hpp"
#include "Platform/HAL/Privacy.hpp"
#include "Platform/HAL/Signal.hpp"

namespace platform::hal {

// A world file or control line that cannot be used; what() says why.
class WorldError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The virtual format a stream reports.
struct StreamFormatDescription {
    std::uint32_t formatID = kAudioFormatLinearPCM;
    bool isFloat = true;
    std::uint32_t bitsPerChannel = 32;

    friend bool operator==(const StreamFormatDescription&, const StreamFormatDescription&) = default;
};

struct DeviceStreamDescription {
    std::uint32_t channels = 1;
    StreamFormatDescription format;
    // One signal per channel, or a single one for every channel.
    std::vector<SignalDescription> signals;

    friend bool operator==(const DeviceStreamDescription&, const DeviceStreamDescription&) = default;
};

struct DeviceDescription {
    std::string uid;
    std::string name;
    std::uint32_t transportType = kAudioDeviceTransportTypeBuiltIn;
    bool hidden = false;
    double sampleRate = 48000;
    // Frames per cycle; 0 means one hundredth of a second.
    std::uint32_t bufferFrames = 0;
    std::vector<DeviceStreamDescription> input;
    std::vector<DeviceStreamDescription> output;
    // False for a device that cannot take part in an aggregate: it is left
    // out of the aggregate's active sub-devices.
    bool aggregatable = true;

    static DeviceDescription microphone(std::string uid, std::string name,
                                        SignalDescription signal = SignalDescription::tone(440),
                                        double sampleRate = 48000, std::uint32_t channels = 1);
    static DeviceDescription speaker(std::string uid, std::string name, double sampleRate = 48000,
                                     std::uint32_t channels = 2);

    friend bool operator==(const DeviceDescription&, const DeviceDescription&) = default;
};

struct ProcessDescription {
    std::int32_t pid = 0;
    std::optional<std::string> bundleId;
    std::optional<std::string> executable;
    std::optional<std::int32_t> responsiblePid;
    bool runningInput = false;
    bool runningOutput = false;
    // Device uids; absent means the system default of that direction.
    std::optional<std::vector<std::string>> inputDevices;
    std::optional<std::vector<std::string>> outputDevices;
    // What the process plays while it runs output; process taps mix it.
    SignalDescription output;

    friend bool operator==(const ProcessDescription&, const ProcessDescription&) = default;
};

// One element of an application's accessibility tree: its role, the page
// address it shows (a web area), and its children in order.
struct AccessibilityElementDescription {
    std::optional<std::string> role;
    std::optional<std::string> url;
    std::vector<AccessibilityElementDescription> children;

    friend bool operator==(const AccessibilityElementDescription&, const AccessibilityElementDescription&) = default;
};

// A running application as the workspace lists it, with what the
// accessibility interface shows of it.
struct ApplicationDescription {
    std::int32_t pid = 0;
    std::optional<std::string> bundleId;
    std::string name;
    std::optional<AccessibilityElementDescription> focusedWindow;
    std::optional<AccessibilityElementDescription> mainWindow;
    // Never answers accessibility requests: each one ends with the messaging
    // timeout.
    bool unresponsive = false;

    friend bool operator==(const ApplicationDescription&, const ApplicationDescription&) = default;
};

struct PermissionsDescription {
    AuthorizationStatus microphone = AuthorizationStatus::authorized;
    bool accessibility = true;
    // What the user answers when the microphone prompt is shown: authorized
    // or denied; absent when the prompt is never answered.
    std::optional<AuthorizationStatus> microphoneAnswer = AuthorizationStatus::authorized;
    // Seconds between the prompt and the answer.
    double microphoneAnswerAfter = 0.2;

    friend bool operator==(const PermissionsDescription&, const PermissionsDescription&) = default;
};

// A property read that fails with `status`. `object` names the owner: "system",
// a device uid, "aggregate" (every aggregate device), "tap", or "pid:<n>" for a
// process object; streams match through the device that owns them.
struct PropertyFault {
    std::string object;
    AudioObjectPropertySelector selector = 0;
    std::optional<AudioObjectPropertyScope> scope;  // absent: any scope
    OSStatus status = kAudioHardwareUnspecifiedError;

    friend bool operator==(const PropertyFault&, const PropertyFault&) = default;
};

struct FaultDescription {
    // Call name ("AudioHardwareCreateProcessTap", "AudioHardwareCreateAggregateDevice",
    // "AudioDeviceCreateIOProcIDWithBlock", "AudioDeviceStart", "IORegisterForSystemPower")
    // to the status it fails with.
    std::map<std::string, OSStatus> calls;
    std::vector<PropertyFault> properties;

    friend bool operator==(const FaultDescription&, const FaultDescription&) = default;
};

namespace event {
struct AddDevice {
    DeviceDescription device;
};
struct RemoveDevice {
    std::string uid;
};
struct SetDefaultInput {
    std::optional<std::string> uid;
};
struct SetDefaultOutput {
    std::optional<std::string> uid;
};
// IOProcs stop being called: those of devices that are, or contain, `device`
// (every IOProc when absent), for `seconds` (until "resumeCallbacks" when absent).
struct StallCallbacks {
    std::optional<std::string> device;
    std::optional<double> seconds;
};
struct ResumeCallbacks {
    std::optional<std::string> device;
};
struct CanSleep {};
struct Sleep {};
struct Wake {};
struct SetMicrophonePermission {
    AuthorizationStatus status = AuthorizationStatus::authorized;
};
struct SetAccessibility {
    bool trusted = true;
};
struct AddProcess {
    ProcessDescription process;
};
struct RemoveProcess {
    std::int32_t pid = 0;
};
// Replaces the process with the same pid.
struct UpdateProcess {
    ProcessDescription process;
};
struct SetSignal {
    std::string device;
    std::size_t stream = 0;
    std::vector<SignalDescription> signals;
};
// Starts the application, or replaces the one with the same pid.
struct UpdateApplication {
    ApplicationDescription application;
};
struct RemoveApplication {
    std::int32_t pid = 0;
};
}  // namespace event

using WorldEvent =
    std::variant<event::AddDevice, event::RemoveDevice, event::SetDefaultInput, event::SetDefaultOutput,
                 event::StallCallbacks, event::ResumeCallbacks, event::CanSleep, event::Sleep, event::Wake,
                 event::SetMicrophonePermission, event::SetAccessibility, event::AddProcess, event::RemoveProcess,
                 event::UpdateProcess, event::SetSignal, event::UpdateApplication, event::RemoveApplication>;

// The event's "type" text, as written in world files.
std::string eventTypeName(const WorldEvent& event);

struct TimedEvent {
    double at = 0;  // seconds after the world was loaded
    WorldEvent event;
};

struct World {
    std::vector<DeviceDescription> devices;
    std::optional<std::string> defaultInput;
    std::optional<std::string> defaultOutput;
    std::vector<ProcessDescription> processes;
    // This program's own process object.
    std::optional<std::string> selfBundleId;
    std::vector<ApplicationDescription> applications;
    // Whether the system offers the responsible-process lookup
    // ("responsibility_get_pid_responsible_for_pid").
    bool responsibilityLookup = true;
    PermissionsDescription permissions;
    FaultDescription faults;
    std::vector<TimedEvent> events;
    // A FIFO that takes events as JSON lines while the program runs.
    std::optional<std::filesystem::path> controlPipe;
    // A file that receives the trace as JSON lines.
    std::optional<std::filesystem::path> traceFile;
    // How long sleep waits for replies to a will-sleep message.
    double sleepReplyTimeout = 30.0;

    // One built-in microphone (48 kHz mono, a tone), one built-in output, one
    // process playing a tone through it, every permission granted.
    static World defaultWorld();
    // Nothing at all: no device, no process.
    static World empty();
};

// Relative file paths in the text resolve against `baseDirectory`.
World parseWorld(std::string_view json, const std::filesystem::path& baseDirectory = {});
World loadWorldFile(const std::filesystem::path& path);
WorldEvent parseWorldEvent(std::string_view json, const std::filesystem::path& baseDirectory = {});

std::uint32_t transportTypeFromText(std::string_view text);

}  // namespace platform::hal
