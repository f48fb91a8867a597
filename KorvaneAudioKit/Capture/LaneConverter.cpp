#include "KorvaneAudioKit/Capture/LaneConverter.hpp"

#include "KorvaneAudioKit/Capture/CaptureError.hpp"
#include "Platform/Json/FloatFormat.hpp"
#include "Platform/Media/MediaError.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <string>

namespace korvane {

namespace {

struct WholeRates {
    double input;
    double output;
};

// The resampler takes whole rates and only their ratio shapes its output,
// while a device may report any rate (44100.5 Hz). Both rates are scaled by
// the smallest power of two that makes the device rate whole, or, for a rate
// no such scaling reaches, by the largest that keeps both in range, the device
// rate then rounded (the ratio stays within a few parts in 10^10).
std::optional<WholeRates> wholeRates(double sampleRate) {
    constexpr double limit = std::numeric_limits<int>::max();
    if (!std::isfinite(sampleRate) || sampleRate <= 0) {
        return std::nullopt;
    }
    double input = sampleRate;
    double output = LaneConverter::outputRate;
    while (std::floor(input) != input && 2 * input <= limit && 2 * output <= limit) {
        input *= 2;
        output *= 2;
    }
    input = std::round(input);
    if (input < 1 || input > limit) {
        return std::nullopt;
    }
    return WholeRates{input, output};
}

platform::PCMConverter makeConverter(double sampleRate) {
    try {
        if (const auto rates = wholeRates(sampleRate)) {
            return platform::PCMConverter(rates->input, 1, rates->output, 1);
        }
    } catch (const platform::MediaError&) {}
    throw CaptureError("no converter from " + platform::formatDouble(sampleRate) + " Hz to 16000 Hz");
}

}  // namespace

LaneConverter::LaneConverter(double sampleRate)
    : converter_(makeConverter(sampleRate)), ratio_(outputRate / sampleRate) {}

std::size_t LaneConverter::outputCapacity(double ratio, std::size_t frames) {
    return static_cast<std::size_t>(std::ceil(ratio * static_cast<double>(frames))) + 64;
}

std::vector<std::int16_t> LaneConverter::convert(std::span<const float> samples) {
    if (samples.empty()) {
        return {};
    }
    std::vector<std::int16_t> output(outputCapacity(ratio_, samples.size()));
    const float* channel = samples.data();
    try {
        output.resize(converter_.convert(&channel, samples.size(), output.data(), output.size()));
    } catch (const platform::MediaError&) {
        return {};
    }
    return output;
}

}  // namespace korvane
