#pragma once

#include <exception>
#include <optional>
#include <string_view>

namespace korvane {

// The ways a voice request can fail; the raw values are the reply's "reason".
enum class VoiceFailure {
    invalidRequest,
    unreadableFile,
    notARecording,
    modelsUnavailable,
    embeddingFailed,
};

// "invalid-request", "unreadable-file", "not-a-recording",
// "models-unavailable", "embedding-failed".
const char* toString(VoiceFailure failure);
// The failure with this raw value; none for any other text.
std::optional<VoiceFailure> voiceFailureFromRaw(std::string_view raw);

// A VoiceFailure thrown by the recording reader and the embedder. what() is
// the raw value.
class VoiceFailureError : public std::exception {
public:
    explicit VoiceFailureError(VoiceFailure failure) : failure_(failure) {}
    VoiceFailure failure() const noexcept { return failure_; }
    const char* what() const noexcept override { return toString(failure_); }

private:
    VoiceFailure failure_;
};

}  // namespace korvane
