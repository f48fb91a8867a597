#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace sonvex {

// The offline diarizer's own failures: configuration, model loading,
// processing, span embedding and export. what() is the fixed prefix of the
// case followed by its detail.
class OfflineDiarizationError : public std::exception {
public:
    enum class Kind {
        modelNotLoaded,
        invalidConfiguration,
        invalidBatchSize,
        processingFailed,
        exportFailed,
        invalidSpan,
        noSpeechDetected,
    };

    static OfflineDiarizationError modelNotLoaded(std::string detail) {
        return {Kind::modelNotLoaded, std::move(detail)};
    }
    static OfflineDiarizationError invalidConfiguration(std::string detail) {
        return {Kind::invalidConfiguration, std::move(detail)};
    }
    static OfflineDiarizationError invalidBatchSize(std::string detail) {
        return {Kind::invalidBatchSize, std::move(detail)};
    }
    static OfflineDiarizationError processingFailed(std::string detail) {
        return {Kind::processingFailed, std::move(detail)};
    }
    static OfflineDiarizationError exportFailed(std::string detail) { return {Kind::exportFailed, std::move(detail)}; }
    static OfflineDiarizationError invalidSpan(std::string detail) { return {Kind::invalidSpan, std::move(detail)}; }
    static OfflineDiarizationError noSpeechDetected() { return {Kind::noSpeechDetected, {}}; }

    Kind kind() const noexcept { return kind_; }
    // The payload without the case's prefix (empty for noSpeechDetected).
    const std::string& detail() const noexcept { return detail_; }
    const char* what() const noexcept override { return description_.c_str(); }

    static std::string_view prefix(Kind kind) noexcept;

private:
    OfflineDiarizationError(Kind kind, std::string detail);

    Kind kind_;
    std::string detail_;
    std::string description_;
};

}  // namespace sonvex
