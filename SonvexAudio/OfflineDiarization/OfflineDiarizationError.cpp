/*
 * Builds the message once in the constructor from the kind's fixed prefix and the detail, so
 * what() only returns a stored string and cannot allocate or throw.
 */
#include "SonvexAudio/OfflineDiarization/OfflineDiarizationError.hpp"

namespace sonvex {

std::string_view OfflineDiarizationError::prefix(Kind kind) noexcept {
    switch (kind) {
        case Kind::modelNotLoaded:
            return "Model not loaded: ";
        case Kind::invalidConfiguration:
            return "Invalid configuration: ";
        case Kind::invalidBatchSize:
            return "Invalid batch size: ";
        case Kind::processingFailed:
            return "Processing failed: ";
        case Kind::exportFailed:
            return "Failed to export data: ";
        case Kind::invalidSpan:
            return "Invalid span: ";
        case Kind::noSpeechDetected:
            // This is the only prefix without a colon, because its factory always passes an empty
            // detail.
            return "No speech detected in audio";
    }
    // Reached only for a Kind value outside the listed cases.
    return "";
}

OfflineDiarizationError::OfflineDiarizationError(Kind kind, std::string detail)
    : kind_(kind), detail_(std::move(detail)), description_(std::string(prefix(kind)) + detail_) {}

}  // namespace sonvex
