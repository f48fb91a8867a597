#pragma once

#include "Platform/Media/PCMConverter.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace korvane {

/// Turns one lane's mono float samples at the device rate into 16 kHz
/// signed 16-bit samples, continuously from one audio callback to the next:
/// the resampler is never told that the stream ends, so its history joins
/// consecutive callbacks without clicks or gaps, and the output count varies
/// by a sample or so from callback to callback. One per live lane and run.
class LaneConverter {
public:
    static constexpr double outputRate = 16000;

    /// Takes any rate above 0 (not only whole ones). Throws CaptureError
    /// "no converter from <rate> Hz to 16000 Hz" for a rate the converter
    /// cannot handle.
    explicit LaneConverter(double sampleRate);

    /// Converts one callback's samples; empty when there are none or the
    /// conversion fails (that callback then contributes nothing).
    std::vector<std::int16_t> convert(std::span<const float> samples);

    double ratio() const noexcept { return ratio_; }

    /// Output room for one callback: ⌈ratio × frames⌉ + 64.
    static std::size_t outputCapacity(double ratio, std::size_t frames);

private:
    platform::PCMConverter converter_;
    double ratio_;
};

}  // namespace korvane
