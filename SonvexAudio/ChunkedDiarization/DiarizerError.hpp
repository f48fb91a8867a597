/*
 * Carries a diarizer failure as an exception made of a Kind, a message that only processingFailed
 * fills, and the description that what() returns. Factories cover five of the eight kinds. The
 * other three, modelCompilationFailed, memoryAllocationFailed and invalidArrayBounds, are built
 * with the explicit constructor.
 */
#pragma once

#include <exception>
#include <string>

namespace sonvex {

// The chunked diarizer's failures; what() is the description the host sees.
class DiarizerError : public std::exception {
public:
    enum class Kind {
        processingFailed,
        notInitialized,
        modelDownloadFailed,
        modelCompilationFailed,
        embeddingExtractionFailed,
        invalidAudioData,
        memoryAllocationFailed,
        invalidArrayBounds,
    };

    static DiarizerError processingFailed(std::string message) {
        return DiarizerError(Kind::processingFailed, std::move(message));
    }
    static DiarizerError notInitialized() { return DiarizerError(Kind::notInitialized); }
    static DiarizerError modelDownloadFailed() { return DiarizerError(Kind::modelDownloadFailed); }
    static DiarizerError embeddingExtractionFailed() { return DiarizerError(Kind::embeddingExtractionFailed); }
    static DiarizerError invalidAudioData() { return DiarizerError(Kind::invalidAudioData); }

    explicit DiarizerError(Kind kind, std::string message = {});

    Kind kind() const noexcept { return kind_; }
    // The detail of processingFailed; empty otherwise.
    const std::string& message() const noexcept { return message_; }
    // The returned pointer refers to description_, so it stays valid only while this error object
    // lives.
    const char* what() const noexcept override { return description_.c_str(); }

private:
    Kind kind_;
    std::string message_;
    std::string description_;
};

}  // namespace sonvex
