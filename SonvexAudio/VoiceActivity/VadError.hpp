#pragma once

#include <exception>
#include <string>

namespace sonvex {

// The Silero detector's failures; what() is the case's description.
class VadError : public std::exception {
public:
    enum class Kind { modelProcessingFailed, notInitialized, modelLoadingFailed, invalidAudioData };

    // "Model processing failed: " followed by the detail.
    static VadError modelProcessingFailed(const std::string& detail) {
        return {Kind::modelProcessingFailed, detail, "Model processing failed: " + detail};
    }
    static VadError notInitialized() { return {Kind::notInitialized, "", "VAD system not initialized"}; }
    static VadError modelLoadingFailed() { return {Kind::modelLoadingFailed, "", "Failed to load VAD model"}; }
    // Audio holding a NaN, an infinity or a sample beyond the SDK's range.
    static VadError invalidAudioData() { return {Kind::invalidAudioData, "", "Invalid audio data provided."}; }

    Kind kind() const noexcept { return kind_; }
    const std::string& detail() const noexcept { return detail_; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    VadError(Kind kind, std::string detail, std::string description)
        : kind_(kind), detail_(std::move(detail)), description_(std::move(description)) {}

    Kind kind_;
    std::string detail_;
    std::string description_;
};

}  // namespace sonvex
