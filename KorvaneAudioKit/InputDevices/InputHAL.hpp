#pragma once

#include <functional>

#include "KorvaneAudioKit/InputDevices/InputState.hpp"

namespace korvane {

// The input devices of the audio hardware layer.
struct InputHAL {
    // Devices that have input, are not hidden and are no aggregate (so our own
    // capture devices never show), with the system default input.
    static InputState state();

    // Calls `callback` on the main thread whenever the device list or the
    // default input changes. The registrations last for the process's life.
    static void watch(std::function<void()> callback);
};

}  // namespace korvane
