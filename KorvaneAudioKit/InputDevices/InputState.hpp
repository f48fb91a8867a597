#pragma once

#include <optional>
#include <string>
#include <vector>

#include "KorvaneAudioKit/Capture/CaptureVocabulary.hpp"
#include "KorvaneAudioKit/InputDevices/InputSelection.hpp"

namespace korvane {

// The microphones a user can choose, in the audio system's order, and the
// system's default input (which may be a device the list leaves out).
struct InputState {
    std::vector<InputDevice> devices;
    std::optional<std::string> systemDefault;

    // InputHAL::state().
    static InputState current();

    // The uid to record: a chosen device that is listed, else the system
    // default (which also stands in for an unplugged choice), else nothing.
    std::optional<std::string> resolve(const InputSelection& selection) const;

    bool operator==(const InputState&) const = default;
};

}  // namespace korvane
