#pragma once

#include <exception>
#include <string>

namespace sonvex {

// Failures of the LS-EEND model, its feature front end and its diarizer.
// The cases carry their message as text; what() is that text.
class LSEENDError : public std::exception {
public:
    enum class Kind { initializationFailed, inferenceFailed, invalidInputSize, notInitialized, invalidAudioData };

    static LSEENDError initializationFailed(std::string detail) {
        return {Kind::initializationFailed, std::move(detail)};
    }
    static LSEENDError inferenceFailed(std::string detail) { return {Kind::inferenceFailed, std::move(detail)}; }
    static LSEENDError invalidInputSize(std::string detail) { return {Kind::invalidInputSize, std::move(detail)}; }
    static LSEENDError notInitialized() { return {Kind::notInitialized, "The LS-EEND diarizer has no model loaded"}; }
    // Audio holding a NaN, an infinity or a sample beyond the SDK's range.
    static LSEENDError invalidAudioData() { return {Kind::invalidAudioData, "Invalid audio data provided."}; }

    Kind kind() const noexcept { return kind_; }
    const char* what() const noexcept override { return detail_.c_str(); }

private:
    LSEENDError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

    Kind kind_;
    std::string detail_;
};

}  // namespace sonvex
