#pragma once

#include "KorvaneAudioKit/Capture/CaptureVocabulary.hpp"

#include <cstdint>
#include <optional>

namespace korvane {

/// Decides when a lane has delivered exact digital silence for `limit`
/// device frames in a row (three seconds), and when it stops doing so. Quiet
/// but non-zero input never counts as silence.
class SilenceMeter {
public:
    explicit SilenceMeter(std::int64_t limit) : limit_(limit) {}

    /// Counts one callback's frames; returns the new health when it changed.
    std::optional<LaneHealth> observe(std::int64_t frames, bool allZero);

    LaneHealth status() const noexcept { return status_; }
    std::int64_t limit() const noexcept { return limit_; }
    std::int64_t zeros() const noexcept { return zeros_; }

private:
    LaneHealth status_ = LaneHealth::ok;
    std::int64_t limit_;
    std::int64_t zeros_ = 0;
};

}  // namespace korvane
