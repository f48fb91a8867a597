#include "KorvaneAudioKit/InputDevices/InputSelection.hpp"

namespace korvane {

// With no uid, value_ stays default-constructed, which is SystemDefault, the variant's first case.
InputSelection::InputSelection(std::optional<std::string> uid) {
    if (uid) {
        value_ = Device{std::move(*uid)};
    }
}

std::optional<std::string> InputSelection::uid() const {
    if (const auto* device = std::get_if<Device>(&value_)) {
        return device->uid;
    }
    return std::nullopt;
}

}  // namespace korvane
