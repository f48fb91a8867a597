/*
 * Builds each SlidingWindowAsrError case. Every factory hands a kind and a composed description to
 * the private constructor, then fills in the one extra field its case carries: the source, the
 * wrapped exception or the bare configuration message. The three wrapping cases share one helper,
 * which puts a fixed prefix before the wrapped failure's localized description, so what() reads,
 * for example, "Model processing failed: " followed by that text. The two remaining cases carry a
 * fixed description and nothing else.
 */
#include "SonvexAudio/StreamingRecognition/SlidingWindowAsrError.hpp"

#include "Platform/System/PlatformError.hpp"

namespace sonvex {

SlidingWindowAsrError SlidingWindowAsrError::streamAlreadyExists(AudioSource source) {
    SlidingWindowAsrError error(Kind::streamAlreadyExists,
                                "A stream already exists for source: " + std::string(caseName(source)));
    error.source_ = source;
    return error;
}

SlidingWindowAsrError SlidingWindowAsrError::wrapping(Kind kind, const char* prefix, std::exception_ptr error) {
    SlidingWindowAsrError wrapped(kind, prefix + platform::localizedDescription(error));
    // The pointer is moved only after the description above has read it, so underlying() still
    // lets callers rethrow or inspect the original failure.
    wrapped.underlying_ = std::move(error);
    return wrapped;
}

SlidingWindowAsrError SlidingWindowAsrError::audioBufferProcessingFailed(std::exception_ptr error) {
    return wrapping(Kind::audioBufferProcessingFailed, "Audio buffer processing failed: ", std::move(error));
}

SlidingWindowAsrError SlidingWindowAsrError::audioConversionFailed(std::exception_ptr error) {
    return wrapping(Kind::audioConversionFailed, "Audio conversion failed: ", std::move(error));
}

SlidingWindowAsrError SlidingWindowAsrError::modelProcessingFailed(std::exception_ptr error) {
    return wrapping(Kind::modelProcessingFailed, "Model processing failed: ", std::move(error));
}

SlidingWindowAsrError SlidingWindowAsrError::invalidConfiguration(std::string message) {
    SlidingWindowAsrError error(Kind::invalidConfiguration, "Invalid configuration: " + message);
    // Stored without the "Invalid configuration: " prefix, so the manager's log form prints the
    // bare text.
    error.message_ = std::move(message);
    return error;
}

SlidingWindowAsrError SlidingWindowAsrError::modelsNotLoaded() {
    return {Kind::modelsNotLoaded, "ASR models have not been loaded"};
}

SlidingWindowAsrError SlidingWindowAsrError::bufferOverflow() {
    return {Kind::bufferOverflow, "Audio buffer overflow occurred"};
}

}  // namespace sonvex
