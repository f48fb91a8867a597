#pragma once

#include <exception>
#include <string>

namespace sonvex {

// Failures of the Nemotron 3 diarizer and its model set. what() is the
// case's description.
class Nemotron3Error : public std::exception {
public:
    enum class Kind { modelLoadFailed, inferenceFailed, invalidState, invalidAudioData };

    static Nemotron3Error modelLoadFailed(const std::string& detail) {
        return {Kind::modelLoadFailed, detail, "Failed to load Nemotron 3 diarization model: " + detail};
    }
    static Nemotron3Error inferenceFailed(const std::string& detail) {
        return {Kind::inferenceFailed, detail, "Nemotron 3 diarization inference failed: " + detail};
    }
    static Nemotron3Error invalidState(const std::string& detail) {
        return {Kind::invalidState, detail, "Invalid Nemotron 3 diarization state: " + detail};
    }
    // Audio holding a NaN, an infinity or a sample beyond the SDK's range.
    static Nemotron3Error invalidAudioData() { return {Kind::invalidAudioData, {}, "Invalid audio data provided."}; }

    Kind kind() const noexcept { return kind_; }
    const std::string& detail() const noexcept { return detail_; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    Nemotron3Error(Kind kind, std::string detail, std::string description)
        : kind_(kind), detail_(std::move(detail)), description_(std::move(description)) {}

    Kind kind_;
    std::string detail_;
    std::string description_;
};

}  // namespace sonvex
