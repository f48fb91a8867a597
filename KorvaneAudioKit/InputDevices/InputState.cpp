/*
 * Resolves a host's input selection against a snapshot of devices read through InputHAL.
 */
#include "KorvaneAudioKit/InputDevices/InputState.hpp"

#include <algorithm>

#include "KorvaneAudioKit/InputDevices/InputHAL.hpp"

namespace korvane {

InputState InputState::current() { return InputHAL::state(); }

std::optional<std::string> InputState::resolve(const InputSelection& selection) const {
    if (auto uid = selection.uid()) {
        bool listed =
            std::any_of(devices.begin(), devices.end(), [&](const InputDevice& device) { return device.uid == *uid; });
        // A chosen uid must match a listed device exactly; a chosen "A" missing from devices falls
        // through to systemDefault, which may itself be nothing.
        if (listed) {
            return uid;
        }
    }
    return systemDefault;
}

}  // namespace korvane
