/*
 * Builds ASRError values from a kind and a user-facing message. For failures that wrap another
 * error, the original exception pointer is kept as the cause. describe turns any exception pointer
 * into text, so wrapped causes appear inside the message.
 */
#include "SonvexAudio/Core/Results/ASRError.hpp"

namespace sonvex {

std::string ASRError::describe(std::exception_ptr error) {
    // A null pointer and exceptions not derived from std::exception both read as "Unknown error";
    // rethrowing is the only way to reach the stored exception's what().
    if (!error) return "Unknown error";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "Unknown error";
    }
}

ASRError ASRError::processingFailed(const std::string& detail) {
    return {Kind::processingFailed, "ASR processing failed: " + detail};
}

ASRError ASRError::unsupportedPlatform(const std::string& message) { return {Kind::unsupportedPlatform, message}; }

ASRError ASRError::streamingConversionFailed(std::exception_ptr cause) {
    return {Kind::streamingConversionFailed, "Streaming audio conversion failed: " + describe(cause), cause};
}

ASRError ASRError::fileAccessFailed(const std::filesystem::path& file, std::exception_ptr cause) {
    return {Kind::fileAccessFailed, "Failed to access audio file at " + file.string() + ": " + describe(cause), cause};
}

ASRError ASRError::fileAccessFailed(const std::filesystem::path& file, std::error_code cause) {
    // This error_code overload carries no exception cause, only the code's message text.
    return {Kind::fileAccessFailed, "Failed to access audio file at " + file.string() + ": " + cause.message()};
}

ASRError ASRError::encoderInstantiationFailed(const std::string& detail) {
    return {Kind::encoderInstantiationFailed, "Encoder ANE program failed to instantiate: " + detail};
}

ASRError ASRError::notInitialized() {
    return {Kind::notInitialized, "AsrManager not initialized. Call initialize() first."};
}

ASRError ASRError::invalidAudioData() {
    return {Kind::invalidAudioData, "Invalid audio data provided. Must be at least 300ms of 16kHz audio."};
}

ASRError ASRError::unusableAudioData() {
    // Shares the invalidAudioData kind with too-short audio, so only the message tells the two
    // apart.
    return {Kind::invalidAudioData, "Invalid audio data provided. Audio contains non-finite or out-of-range samples."};
}

ASRError ASRError::modelLoadFailed() { return {Kind::modelLoadFailed, "Failed to load Parakeet CoreML models."}; }

ASRError ASRError::modelCompilationFailed() {
    return {Kind::modelCompilationFailed, "CoreML model compilation failed after recovery attempts."};
}

}  // namespace sonvex
