/*
 * Declares the error the sliding-window recogniser throws and logs. Each error holds a Kind tag, a
 * readable description that what() and errorDescription() both return, and optional payload fields
 * that only some kinds fill. Instances come only from the static factories, because the
 * constructor is private. Each factory sets the kind and the description and fills at most one
 * payload, so a caller reads the payload that matches kind().
 */
#pragma once

#include <exception>
#include <optional>
#include <string>

#include "SonvexAudio/Core/Audio/AudioSource.hpp"

namespace sonvex {

// The sliding-window recogniser's failures; what() is each case's
// description.
class SlidingWindowAsrError : public std::exception {
public:
    // The manager's caseNameOf and attemptErrorRecovery switch over every value. A new kind
    // therefore shows as "unknown" in log lines and gets no recovery log until both switches
    // handle it.
    enum class Kind {
        streamAlreadyExists,
        audioBufferProcessingFailed,
        audioConversionFailed,
        modelProcessingFailed,
        invalidConfiguration,
        modelsNotLoaded,
        bufferOverflow,
    };

    static SlidingWindowAsrError streamAlreadyExists(AudioSource source);
    // `error` is the wrapped failure (e.g. std::current_exception()).
    static SlidingWindowAsrError audioBufferProcessingFailed(std::exception_ptr error);
    static SlidingWindowAsrError audioConversionFailed(std::exception_ptr error);
    static SlidingWindowAsrError modelProcessingFailed(std::exception_ptr error);
    static SlidingWindowAsrError invalidConfiguration(std::string message);
    static SlidingWindowAsrError modelsNotLoaded();
    static SlidingWindowAsrError bufferOverflow();

    Kind kind() const noexcept { return kind_; }
    // The source of streamAlreadyExists.
    std::optional<AudioSource> source() const noexcept { return source_; }
    // The wrapped failure of the three cases that carry one.
    std::exception_ptr underlying() const noexcept { return underlying_; }
    // The message of invalidConfiguration.
    const std::string& message() const noexcept { return message_; }

    const std::string& errorDescription() const noexcept { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    // Private, so the payload fields can only be set by the factory that owns each kind.
    SlidingWindowAsrError(Kind kind, std::string description) : kind_(kind), description_(std::move(description)) {}
    static SlidingWindowAsrError wrapping(Kind kind, const char* prefix, std::exception_ptr error);

    Kind kind_;
    std::string description_;
    std::optional<AudioSource> source_;
    std::exception_ptr underlying_;
    std::string message_;
};

}  // namespace sonvex
