#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Platform/HAL/CoreAudioTypes.hpp"

namespace korvane {

using platform::hal::AudioObjectID;
using platform::hal::AudioObjectPropertyAddress;
using platform::hal::AudioObjectPropertySelector;

// Property reads of the audio hardware layer shared by the capture device,
// the input listing and the audio process list. Failures come back as the
// empty answer, never as an error.
struct HAL {
    // The global-scope, main-element address of `selector`, or the given scope.
    static AudioObjectPropertyAddress address(AudioObjectPropertySelector selector,
                                              std::uint32_t scope = platform::hal::kAudioObjectPropertyScopeGlobal);

    // The property's data size divided by `elementSize`; 0 when the size
    // cannot be read.
    static std::uint32_t count(AudioObjectID object, const AudioObjectPropertyAddress& address,
                               std::uint32_t elementSize);

    // The property as object ids; empty when there are none or the read fails.
    static std::vector<AudioObjectID> objects(AudioObjectID object, const AudioObjectPropertyAddress& address);

    // A text property at global scope; nothing when the read fails or yields
    // no text. An empty text is kept.
    static std::optional<std::string> string(AudioObjectID object, AudioObjectPropertySelector selector);

    // The audio process object of a process id; nothing when the lookup fails
    // or yields none.
    static std::optional<AudioObjectID> processObject(std::int32_t pid);
};

}  // namespace korvane
