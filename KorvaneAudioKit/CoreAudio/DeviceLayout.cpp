#include "KorvaneAudioKit/CoreAudio/DeviceLayout.hpp"

namespace korvane {

std::string BufferRange::description() const { return std::to_string(lowerBound) + "..<" + std::to_string(upperBound); }

const std::optional<BufferRange>& DeviceLayout::buffers(Lane lane) const {
    return lane == Lane::mic ? micBuffers : systemBuffers;
}

}  // namespace korvane
