#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace sonvex {

/// The audio converter's own failures. what() is the description the host sees.
class AudioConverterError : public std::runtime_error {
public:
    enum class Kind {
        conversionFailed,
        sampleBufferCopyFailed,
        failedToCreateConverter,
        failedToCreateBuffer,
        sampleBufferFormatMissing,
        failedToCreateSourceFormat,
    };

    /// `cause` is the description of the underlying error, when there is one.
    static AudioConverterError conversionFailed(std::optional<std::string> cause = std::nullopt);
    static AudioConverterError sampleBufferCopyFailed(std::int32_t status);
    static AudioConverterError failedToCreateConverter();
    static AudioConverterError failedToCreateBuffer();
    static AudioConverterError sampleBufferFormatMissing();
    static AudioConverterError failedToCreateSourceFormat();

    Kind kind() const { return kind_; }
    const std::optional<std::string>& cause() const { return cause_; }
    std::int32_t status() const { return status_; }

private:
    AudioConverterError(Kind kind, std::string description, std::optional<std::string> cause, std::int32_t status)
        : std::runtime_error(std::move(description)), kind_(kind), cause_(std::move(cause)), status_(status) {}

    Kind kind_;
    std::optional<std::string> cause_;
    std::int32_t status_ = 0;
};

}  // namespace sonvex
