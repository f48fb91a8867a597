/*
 * Lists the machine's usable input devices and its default input from the hardware layer, and
 * registers for changes to either. state() walks the system object's device list, keeping devices
 * that pass hasInput and the flags read through readU32 and that report both a uid and a name; the
 * default is read apart from that list.
 */
#include "KorvaneAudioKit/InputDevices/InputHAL.hpp"

#include "KorvaneAudioKit/CoreAudio/HAL.hpp"
#include "Platform/Dispatch/DispatchQueue.hpp"
#include "Platform/HAL/AudioHardware.hpp"

namespace korvane {

namespace hal = platform::hal;

namespace {

std::optional<std::uint32_t> readU32(AudioObjectID object, AudioObjectPropertySelector selector) {
    auto where = HAL::address(selector);
    std::uint32_t value = 0;
    std::uint32_t size = sizeof value;
    // Any non-zero status, such as a property the object lacks, becomes nothing.
    if (hal::AudioObjectGetPropertyData(object, &where, 0, nullptr, &size, &value) != 0) {
        return std::nullopt;
    }
    return value;
}

bool hasInput(AudioObjectID device) {
    auto where = HAL::address(hal::kAudioDevicePropertyStreams, hal::kAudioObjectPropertyScopeInput);
    std::uint32_t size = 0;
    // A stream list at least one object id long means at least one input stream; a failed size
    // query counts as no input.
    return hal::AudioObjectGetPropertyDataSize(device, &where, 0, nullptr, &size) == 0 && size >= sizeof(AudioObjectID);
}

}  // namespace

InputState InputHAL::state() {
    InputState state;
    auto devices = HAL::objects(hal::kAudioObjectSystemObject, HAL::address(hal::kAudioHardwarePropertyDevices));
    for (auto device : devices) {
        auto transport = readU32(device, hal::kAudioDevicePropertyTransportType);
        // A device that cannot report the hidden flag counts as visible, and one without a
        // transport type counts as not aggregate.
        bool hidden = readU32(device, hal::kAudioDevicePropertyIsHidden).value_or(0) != 0;
        bool aggregate = transport && (*transport == hal::kAudioDeviceTransportTypeAggregate ||
                                       *transport == hal::kAudioDeviceTransportTypeAutoAggregate);
        if (!hasInput(device) || hidden || aggregate) {
            continue;
        }
        auto uid = HAL::string(device, hal::kAudioDevicePropertyDeviceUID);
        auto name = HAL::string(device, hal::kAudioObjectPropertyName);
        if (!uid || !name) {
            continue;
        }
        state.devices.push_back(InputDevice{*uid, *name});
    }
    // The default is not checked against the filtered list, so it may name a hidden or aggregate
    // device.
    if (auto id = readU32(hal::kAudioObjectSystemObject, hal::kAudioHardwarePropertyDefaultInputDevice);
        id && *id != hal::kAudioObjectUnknown) {
        state.systemDefault = HAL::string(*id, hal::kAudioDevicePropertyDeviceUID);
    }
    return state;
}

void InputHAL::watch(std::function<void()> callback) {
    auto block = hal::makePropertyListenerBlock(
        [callback = std::move(callback)](std::uint32_t, const hal::AudioObjectPropertyAddress*) { callback(); });
    for (auto selector : {hal::kAudioHardwarePropertyDevices, hal::kAudioHardwarePropertyDefaultInputDevice}) {
        auto where = HAL::address(selector);
        hal::AudioObjectAddPropertyListenerBlock(hal::kAudioObjectSystemObject, &where,
                                                 &platform::DispatchQueue::main(), block);
    }
}

}  // namespace korvane
