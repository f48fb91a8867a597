/*
 * Builds world descriptions in code and converts between codes and their text. The device helpers
 * make microphones and speakers with one stream each. defaultWorld assembles the stock world from
 * those helpers, and empty gives a bare World. eventTypeName maps each event variant to the name
 * world files use, transportTypeFromText maps transport names or four-character text to a code,
 * and fourCharText turns a code back into readable text.
 */
#include "Platform/HAL/World.hpp"

#include <cctype>

namespace platform::hal {

// Reads the four bytes from the highest down. If any byte is not printable, the whole code is
// shown as a signed decimal instead: a code of 1 gives "1" and 0xFFFFFFFF gives "-1", while bytes
// 'a', 'b', 'c', 'd' give "abcd".
std::string fourCharText(std::uint32_t code) {
    std::string text;
    for (int shift = 24; shift >= 0; shift -= 8) {
        auto c = static_cast<unsigned char>((code >> shift) & 0xff);
        if (!std::isprint(c)) {
            return std::to_string(static_cast<std::int32_t>(code));
        }
        text.push_back(static_cast<char>(c));
    }
    return text;
}

DeviceDescription DeviceDescription::microphone(std::string uid, std::string name, SignalDescription signal,
                                                double sampleRate, std::uint32_t channels) {
    // Makes one input stream holding a single signal, which serves every channel of that stream,
    // and no output streams.
    DeviceDescription desc;
    desc.uid = std::move(uid);
    desc.name = std::move(name);
    desc.sampleRate = sampleRate;
    DeviceStreamDescription stream;
    stream.channels = channels;
    stream.signals.push_back(std::move(signal));
    desc.input.push_back(std::move(stream));
    return desc;
}

DeviceDescription DeviceDescription::speaker(std::string uid, std::string name, double sampleRate,
                                             std::uint32_t channels) {
    // Makes one output stream with no signals, and no input streams.
    DeviceDescription desc;
    desc.uid = std::move(uid);
    desc.name = std::move(name);
    desc.sampleRate = sampleRate;
    DeviceStreamDescription stream;
    stream.channels = channels;
    desc.output.push_back(std::move(stream));
    return desc;
}

// A default-constructed World: no devices, processes or applications, and the member defaults for
// permissions and the sleep timeout.
World World::empty() { return World{}; }

World World::defaultWorld() {
    // The player process and its application share pid 4242, so the process list and the workspace
    // list describe the same program.
    World world;
    world.devices.push_back(DeviceDescription::microphone("BuiltInMicrophoneDevice", "Built-in Microphone",
                                                          SignalDescription::tone(440.0, 0.2)));
    world.devices.push_back(DeviceDescription::speaker("BuiltInSpeakerDevice", "Built-in Output"));
    world.defaultInput = "BuiltInMicrophoneDevice";
    world.defaultOutput = "BuiltInSpeakerDevice";

    ProcessDescription player;
    player.pid = 4242;
    player.bundleId = "org.example.MusicPlayer";
    player.executable = "MusicPlayer";
    player.runningOutput = true;
    player.output = SignalDescription::tone(660.0, 0.2);
    world.processes.push_back(player);
    ApplicationDescription app;
    app.pid = 4242;
    app.bundleId = "org.example.MusicPlayer";
    app.name = "Music Player";
    world.applications.push_back(std::move(app));
    return world;
}

std::string eventTypeName(const WorldEvent& event) {
    // Has one overload per WorldEvent alternative, so std::visit does not compile if a new event
    // type lacks one. Each text matches the "type" value readEvent accepts for that event.
    struct Names {
        std::string operator()(const event::AddDevice&) const { return "addDevice"; }
        std::string operator()(const event::RemoveDevice&) const { return "removeDevice"; }
        std::string operator()(const event::SetDefaultInput&) const { return "setDefaultInput"; }
        std::string operator()(const event::SetDefaultOutput&) const { return "setDefaultOutput"; }
        std::string operator()(const event::StallCallbacks&) const { return "stallCallbacks"; }
        std::string operator()(const event::ResumeCallbacks&) const { return "resumeCallbacks"; }
        std::string operator()(const event::CanSleep&) const { return "canSleep"; }
        std::string operator()(const event::Sleep&) const { return "sleep"; }
        std::string operator()(const event::Wake&) const { return "wake"; }
        std::string operator()(const event::SetMicrophonePermission&) const { return "setMicrophonePermission"; }
        std::string operator()(const event::SetAccessibility&) const { return "setAccessibility"; }
        std::string operator()(const event::AddProcess&) const { return "addProcess"; }
        std::string operator()(const event::RemoveProcess&) const { return "removeProcess"; }
        std::string operator()(const event::UpdateProcess&) const { return "updateProcess"; }
        std::string operator()(const event::SetSignal&) const { return "setSignal"; }
        std::string operator()(const event::UpdateApplication&) const { return "updateApplication"; }
        std::string operator()(const event::RemoveApplication&) const { return "removeApplication"; }
    };
    return std::visit(Names{}, event);
}

std::uint32_t transportTypeFromText(std::string_view text) {
    static const std::pair<std::string_view, std::uint32_t> names[] = {
        {"unknown", kAudioDeviceTransportTypeUnknown},
        {"builtIn", kAudioDeviceTransportTypeBuiltIn},
        {"aggregate", kAudioDeviceTransportTypeAggregate},
        {"autoAggregate", kAudioDeviceTransportTypeAutoAggregate},
        {"virtual", kAudioDeviceTransportTypeVirtual},
        {"usb", kAudioDeviceTransportTypeUSB},
        {"bluetooth", kAudioDeviceTransportTypeBluetooth},
        {"hdmi", kAudioDeviceTransportTypeHDMI},
        {"displayPort", kAudioDeviceTransportTypeDisplayPort},
        {"airPlay", kAudioDeviceTransportTypeAirPlay},
        {"thunderbolt", kAudioDeviceTransportTypeThunderbolt},
        {"pci", kAudioDeviceTransportTypePCI},
    };
    // Names are tried first, so a four-letter name such as "hdmi" maps through the table. Any
    // other four-character text becomes a code, and anything else fails.
    for (const auto& [name, code] : names) {
        if (text == name) {
            return code;
        }
    }
    if (text.size() == 4) {
        return fourCharCode(text);
    }
    throw WorldError("unknown transport type \"" + std::string(text) + "\"");
}

}  // namespace platform::hal
