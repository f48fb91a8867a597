/*
 * Builds the error's what() text by putting the case's prefix in front of the message, while
 * keeping the bare message and the case for message(), kind() and comparison.
 */
#include "SonvexAudio/OtherRecognition/CohereAsrError.hpp"

namespace sonvex {

CohereAsrError::CohereAsrError(Kind kind, std::string message)
    : std::runtime_error(std::string(prefix(kind)) + message), kind_(kind), message_(std::move(message)) {}

std::string_view CohereAsrError::prefix(Kind kind) {
    switch (kind) {
        case Kind::modelNotFound:
            return "Model not found: ";
        case Kind::encodingFailed:
            return "Encoding failed: ";
        case Kind::decodingFailed:
            return "Decoding failed: ";
        case Kind::invalidInput:
            return "Invalid input: ";
        case Kind::generationFailed:
            return "Generation failed: ";
    }
    // Reached only for a value outside the five cases; what() is then just the message.
    return "";
}

}  // namespace sonvex
