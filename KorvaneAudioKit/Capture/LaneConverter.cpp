#include "KorvaneAudioKit/Capture/LaneConverter.hpp"

#include "KorvaneAudioKit/Capture/CaptureError.hpp"
#include "Platform/Json/FloatFormat.hpp"
#include "Platform/Media/MediaError.hpp"

#include <cmath>
#include <string>

namespace korvane {

namespace {

platform::PCMConverter makeConverter(double sampleRate) {
    try {
        return platform::PCMConverter(sampleRate, 1, LaneConverter::outputRate, 1);
    } catch (const platform::MediaError&) {
        throw CaptureError("no converter from " + platform::formatDouble(sampleRate) + " Hz to 16000 Hz");
    }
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
