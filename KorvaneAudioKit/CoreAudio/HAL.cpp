#include "KorvaneAudioKit/CoreAudio/HAL.hpp"

#include "Platform/HAL/AudioHardware.hpp"

namespace korvane {

namespace hal = platform::hal;

AudioObjectPropertyAddress HAL::address(AudioObjectPropertySelector selector, std::uint32_t scope) {
    return AudioObjectPropertyAddress{selector, scope, hal::kAudioObjectPropertyElementMain};
}

std::uint32_t HAL::count(AudioObjectID object, const AudioObjectPropertyAddress& address, std::uint32_t elementSize) {
    std::uint32_t size = 0;
    if (elementSize == 0 || hal::AudioObjectGetPropertyDataSize(object, &address, 0, nullptr, &size) != 0) {
        return 0;
    }
    return size / elementSize;
}

std::vector<AudioObjectID> HAL::objects(AudioObjectID object, const AudioObjectPropertyAddress& address) {
    auto n = count(object, address, sizeof(AudioObjectID));
    if (n == 0) {
        return {};
    }
    std::vector<AudioObjectID> ids(n);
    auto size = static_cast<std::uint32_t>(n * sizeof(AudioObjectID));
    if (hal::AudioObjectGetPropertyData(object, &address, 0, nullptr, &size, ids.data()) != 0) {
        return {};
    }
    // The list may have shrunk between the two calls.
    ids.resize(size / sizeof(AudioObjectID));
    return ids;
}

std::optional<std::string> HAL::string(AudioObjectID object, AudioObjectPropertySelector selector) {
    auto where = address(selector);
    std::optional<std::string> value;
    if (hal::AudioObjectGetPropertyString(object, &where, &value) != 0) {
        return std::nullopt;
    }
    return value;
}

std::optional<AudioObjectID> HAL::processObject(std::int32_t pid) {
    auto where = address(hal::kAudioHardwarePropertyTranslatePIDToProcessObject);
    AudioObjectID process = hal::kAudioObjectUnknown;
    std::uint32_t size = sizeof process;
    if (hal::AudioObjectGetPropertyData(hal::kAudioObjectSystemObject, &where, sizeof pid, &pid, &size, &process) !=
            0 ||
        process == hal::kAudioObjectUnknown) {
        return std::nullopt;
    }
    return process;
}

}  // namespace korvane
