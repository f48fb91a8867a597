/*
 * Renders the per-run timing figures two ways: as an eight-line text summary and as JSON that can
 * be read back. summary() formats every number through fixed(), so the decimal separator does not
 * depend on the locale. toJson and fromJson use the same field names, so a round trip keeps every
 * member. gpuUtilization is written only when it is present.
 */
#include "SonvexAudio/Core/Results/ASRPerformanceMetrics.hpp"

#include <charconv>

namespace sonvex {
namespace {

// Fixed-point text with a full stop whatever the locale, rounded like printf.
std::string fixed(double value, int decimals) {
    // 512 bytes are enough for any finite double with three decimals: the largest double has 309
    // integer digits, and with a sign, point and decimals that is well under the limit.
    char buffer[512];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
    // std::to_chars writes no terminator, so the string is cut at result.ptr, the end of the
    // digits it wrote.
    return std::string(buffer, result.ptr);
}

}  // namespace

std::string ASRPerformanceMetrics::summary() const {
    std::string text = "Performance Metrics:";
    // Times get three decimals, so 0.0456 seconds prints as "0.046s".
    text += "\n- Preprocessor: " + fixed(preprocessorTime, 3) + "s";
    text += "\n- Encoder: " + fixed(encoderTime, 3) + "s";
    text += "\n- Decoder: " + fixed(decoderTime, 3) + "s";
    text += "\n- Total: " + fixed(totalProcessingTime, 3) + "s";
    // The ratio and memory get one decimal, so 12.34 prints as "12.3x real-time".
    text += "\n- RTFx: " + fixed(rtfx, 1) + "x real-time";
    text += "\n- Peak Memory: " + fixed(peakMemoryMB, 1) + " MB";
    // An absent reading prints "N/A" rather than dropping the line, so the summary always has
    // eight lines.
    text += "\n- GPU Utilization: " + (gpuUtilization ? fixed(*gpuUtilization, 1) + "%" : std::string("N/A"));
    return text;
}

}  // namespace sonvex

#include <nlohmann/json.hpp>

#include "Platform/Json/JsonDecoding.hpp"
#include "Platform/Json/JsonWriter.hpp"

namespace sonvex {

// The float members go through platform::json::float32; the double members are stored as they are.
nlohmann::json ASRPerformanceMetrics::toJson() const {
    nlohmann::json json = {
        {"preprocessorTime", preprocessorTime},
        {"encoderTime", encoderTime},
        {"decoderTime", decoderTime},
        {"totalProcessingTime", totalProcessingTime},
        {"rtfx", platform::json::float32(rtfx)},
        {"peakMemoryMB", platform::json::float32(peakMemoryMB)},
    };
    if (gpuUtilization) json["gpuUtilization"] = platform::json::float32(*gpuUtilization);
    return json;
}

ASRPerformanceMetrics ASRPerformanceMetrics::fromJson(const platform::json::Reader& reader) {
    ASRPerformanceMetrics metrics;
    metrics.preprocessorTime = reader.get<double>("preprocessorTime");
    metrics.encoderTime = reader.get<double>("encoderTime");
    metrics.decoderTime = reader.get<double>("decoderTime");
    metrics.totalProcessingTime = reader.get<double>("totalProcessingTime");
    metrics.rtfx = reader.get<float>("rtfx");
    metrics.peakMemoryMB = reader.get<float>("peakMemoryMB");
    // Only gpuUtilization is read with getOptional; every other key is read with get.
    metrics.gpuUtilization = reader.getOptional<float>("gpuUtilization");
    return metrics;
}

}  // namespace sonvex
