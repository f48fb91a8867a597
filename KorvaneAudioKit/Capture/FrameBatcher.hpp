#pragma once

#include "KorvaneAudioKit/Capture/AudioFrame.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace korvane {

/// Cuts one lane's written samples into 100 ms frames (1600 samples at
/// 16 kHz), numbering them from 0 and stamping each with the lane index of
/// its first sample. One per lane and session; its numbering continues across
/// pauses and device changes, and `finish()` is its last use.
class FrameBatcher {
public:
    static constexpr std::size_t frameSamples = 1600;

    explicit FrameBatcher(Lane lane) : lane_(lane) {}

    /// Takes samples whose first has lane index `index` and returns the full
    /// frames they complete. While samples are pending the index is not
    /// consulted: callers only hand over samples that continue the lane.
    std::vector<AudioFrame> append(std::span<const std::int16_t> samples, std::uint64_t index);

    /// The pending rest as one short frame; none when nothing is pending.
    std::optional<AudioFrame> flush();

    /// The pending rest (if any), then the zero-sample frame that ends the lane.
    std::vector<AudioFrame> finish();

    Lane lane() const noexcept { return lane_; }
    std::uint32_t seq() const noexcept { return seq_; }
    std::uint64_t first() const noexcept { return first_; }
    const std::vector<std::int16_t>& pending() const noexcept { return pending_; }

private:
    AudioFrame take(std::size_t count);
    AudioFrame cut(std::span<const std::int16_t> samples);

    Lane lane_;
    std::uint32_t seq_ = 0;
    std::uint64_t first_ = 0;
    std::vector<std::int16_t> pending_;
};

}  // namespace korvane
