#include "SonvexAudio/Core/Audio/SampleValues.hpp"

#include <algorithm>
#include <cmath>

namespace sonvex {

bool allSamplesUsable(std::span<const float> samples) {
    // NaN fails the comparison and so is refused with the infinities.
    return std::all_of(samples.begin(), samples.end(),
                       [](float sample) { return std::fabs(sample) <= kMaximumSampleMagnitude; });
}

}  // namespace sonvex
