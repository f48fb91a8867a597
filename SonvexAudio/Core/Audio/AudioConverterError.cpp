/*
 * Builds each kind of AudioConverterError with its fixed description; only conversionFailed keeps
 * a cause, and only sampleBufferCopyFailed keeps a status other than zero.
 */
#include "SonvexAudio/Core/Audio/AudioConverterError.hpp"

namespace sonvex {

AudioConverterError AudioConverterError::conversionFailed(std::optional<std::string> cause) {
    // The description is built before `cause` is moved into the error, so a missing cause reads as
    // "Unknown error" here while cause() stays empty.
    std::string description = "Audio conversion failed: " + cause.value_or("Unknown error");
    return {Kind::conversionFailed, std::move(description), std::move(cause), 0};
}

AudioConverterError AudioConverterError::sampleBufferCopyFailed(std::int32_t status) {
    // The status appears both in the description's text and in status().
    return {Kind::sampleBufferCopyFailed,
            "Failed to copy samples from CMSampleBuffer (status: " + std::to_string(status) + ")", std::nullopt,
            status};
}

AudioConverterError AudioConverterError::failedToCreateConverter() {
    return {Kind::failedToCreateConverter, "Failed to create audio converter", std::nullopt, 0};
}

AudioConverterError AudioConverterError::failedToCreateBuffer() {
    return {Kind::failedToCreateBuffer, "Failed to create conversion buffer", std::nullopt, 0};
}

AudioConverterError AudioConverterError::sampleBufferFormatMissing() {
    return {Kind::sampleBufferFormatMissing, "Sample buffer is missing a valid audio format description.", std::nullopt,
            0};
}

AudioConverterError AudioConverterError::failedToCreateSourceFormat() {
    return {Kind::failedToCreateSourceFormat, "Failed to create a source audio format description for CMSampleBuffer.",
            std::nullopt, 0};
}

}  // namespace sonvex
