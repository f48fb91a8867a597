/*
 * Counts how many device frames in a row were exactly zero, and reports a health only when it
 * changes: silent once the count reaches limit_, and ok again after any callback that has a
 * non-zero sample.
 */
#include "KorvaneAudioKit/Capture/SilenceMeter.hpp"

#include <limits>

namespace korvane {

std::optional<LaneHealth> SilenceMeter::observe(std::int64_t frames, bool allZero) {
    if (allZero) {
        // Saturate rather than overflow on an endless silent lane.
        zeros_ = frames > std::numeric_limits<std::int64_t>::max() - zeros_ ? std::numeric_limits<std::int64_t>::max()
                                                                            : zeros_ + frames;
    } else {
        zeros_ = 0;
    }
    const LaneHealth next = zeros_ < limit_ ? LaneHealth::ok : LaneHealth::silent;
    if (next == status_) {
        return std::nullopt;
    }
    status_ = next;
    return next;
}

}  // namespace korvane
