/*
 * Maps each VoiceFailure to the raw text used as the reply's reason, and maps that text back by
 * trying each failure's text in turn.
 */
#include "KorvaneVoiceKit/VoiceFailure.hpp"

#include <array>

namespace korvane {

namespace {

// Lists every enumerator so that the reverse lookup can try each one.
constexpr std::array kAllFailures{
    VoiceFailure::invalidRequest,    VoiceFailure::unreadableFile,  VoiceFailure::notARecording,
    VoiceFailure::modelsUnavailable, VoiceFailure::embeddingFailed,
};

}  // namespace

const char* toString(VoiceFailure failure) {
    switch (failure) {
        case VoiceFailure::invalidRequest:
            return "invalid-request";
        case VoiceFailure::unreadableFile:
            return "unreadable-file";
        case VoiceFailure::notARecording:
            return "not-a-recording";
        case VoiceFailure::modelsUnavailable:
            return "models-unavailable";
        case VoiceFailure::embeddingFailed:
            return "embedding-failed";
    }
    // Reached only by a value outside the listed enumerators.
    return "embedding-failed";
}

std::optional<VoiceFailure> voiceFailureFromRaw(std::string_view raw) {
    for (VoiceFailure failure : kAllFailures) {
        // The match is exact and case-sensitive, so "Invalid-Request" gives none.
        if (raw == toString(failure)) {
            return failure;
        }
    }
    return std::nullopt;
}

}  // namespace korvane
