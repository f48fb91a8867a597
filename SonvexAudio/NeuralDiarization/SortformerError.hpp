/*
 * Defines the one exception type thrown for Sortformer failures. Each error carries a Kind tag, an
 * optional detail string, and a description made by putting a fixed phrase for the kind in front
 * of the detail. The constructor is private, so instances come only from the static factories, and
 * every description follows that pattern. Callers branch on kind() and show what() or
 * errorDescription(), which return the same text.
 */
#pragma once

#include <exception>
#include <string>

namespace sonvex {

// Failures of the Sortformer diarizers, their models and their streaming
// state. what() is the case's description.
class SortformerError : public std::exception {
public:
    // Callers can switch on this tag instead of parsing the message. The notInitialized and
    // invalidAudioData cases take no detail.
    enum class Kind {
        modelLoadFailed,
        preprocessorFailed,
        inferenceFailed,
        invalidState,
        configurationError,
        insufficientChunkLength,
        insufficientPredsLength,
        notInitialized,
        invalidAudioData,
    };

    // Example: modelLoadFailed("x") gives kind modelLoadFailed, detail "x" and what() "Failed to
    // load Sortformer model: x".
    static SortformerError modelLoadFailed(const std::string& detail) {
        return {Kind::modelLoadFailed, detail, "Failed to load Sortformer model: " + detail};
    }
    static SortformerError preprocessorFailed(const std::string& detail) {
        return {Kind::preprocessorFailed, detail, "Preprocessor failed: " + detail};
    }
    static SortformerError inferenceFailed(const std::string& detail) {
        return {Kind::inferenceFailed, detail, "Inference failed: " + detail};
    }
    static SortformerError invalidState(const std::string& detail) {
        return {Kind::invalidState, detail, "Invalid state: " + detail};
    }
    static SortformerError configurationError(const std::string& detail) {
        return {Kind::configurationError, detail, "Configuration error: " + detail};
    }
    static SortformerError insufficientChunkLength(const std::string& detail) {
        return {Kind::insufficientChunkLength, detail, "Insufficient chunk length: " + detail};
    }
    static SortformerError insufficientPredsLength(const std::string& detail) {
        return {Kind::insufficientPredsLength, detail, "Insufficient preds length: " + detail};
    }
    // No payload: detail() is empty and the description is a fixed sentence.
    static SortformerError notInitialized() {
        return {Kind::notInitialized, {}, "Sortformer diarizer not initialized. Call initialize() first."};
    }
    static SortformerError invalidAudioData() { return {Kind::invalidAudioData, {}, "Invalid audio data provided."}; }

    Kind kind() const noexcept { return kind_; }
    // The case's payload; empty for the cases without one.
    const std::string& detail() const noexcept { return detail_; }
    const std::string& errorDescription() const noexcept { return description_; }
    // The pointer points into description_, so it stays valid only while this error object lives.
    const char* what() const noexcept override { return description_.c_str(); }

private:
    // Private, so that only the factories above can build an error. Each factory pairs a kind with
    // its own prefix.
    SortformerError(Kind kind, std::string detail, std::string description)
        : kind_(kind), detail_(std::move(detail)), description_(std::move(description)) {}

    Kind kind_;
    std::string detail_;
    std::string description_;
};

}  // namespace sonvex
