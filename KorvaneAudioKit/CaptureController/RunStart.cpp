#include "KorvaneAudioKit/CaptureController/RunStart.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace korvane {

namespace {

constexpr double laneSampleRate = 16000;

}  // namespace

std::uint64_t RunStart::origin(std::uint64_t lanesEnd, double hostSeconds) const {
    if (isFirst()) {
        return 0;
    }
    if (isResumed()) {
        return lanesEnd;
    }
    const auto& previous = std::get<DeviceChanged>(value).previous;
    double elapsed = (hostSeconds - previous.hostSeconds) * laneSampleRate;
    // A clock that went backwards (or a NaN) means no time passed.
    if (!(elapsed > 0)) {
        elapsed = 0;
    }
    // The conversion of a value beyond the 64-bit range is undefined; such a
    // gap is nonsense anyway, so it saturates.
    constexpr double limit = 18446744073709549568.0;  // largest double below 2^64
    const std::uint64_t samples =
        elapsed >= limit ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(elapsed);
    const std::uint64_t candidate = samples > std::numeric_limits<std::uint64_t>::max() - previous.origin
                                        ? std::numeric_limits<std::uint64_t>::max()
                                        : previous.origin + samples;
    return std::max(lanesEnd, candidate);
}

}  // namespace korvane
