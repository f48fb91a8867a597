#pragma once

#include <stdexcept>
#include <string>

namespace sonvex {

// The Cohere recogniser's errors: a case and its message. what() is the
// case's prefix followed by the message.
class CohereAsrError : public std::runtime_error {
public:
    enum class Kind {
        modelNotFound,     // "Model not found: "
        encodingFailed,    // "Encoding failed: "
        decodingFailed,    // "Decoding failed: "
        invalidInput,      // "Invalid input: "
        generationFailed,  // "Generation failed: "
    };

    CohereAsrError(Kind kind, std::string message);

    static CohereAsrError modelNotFound(std::string message) { return {Kind::modelNotFound, std::move(message)}; }
    static CohereAsrError encodingFailed(std::string message) { return {Kind::encodingFailed, std::move(message)}; }
    static CohereAsrError decodingFailed(std::string message) { return {Kind::decodingFailed, std::move(message)}; }
    static CohereAsrError invalidInput(std::string message) { return {Kind::invalidInput, std::move(message)}; }
    static CohereAsrError generationFailed(std::string message) { return {Kind::generationFailed, std::move(message)}; }

    Kind kind() const noexcept { return kind_; }
    const std::string& message() const noexcept { return message_; }
    // The prefix and the message.
    std::string errorDescription() const { return what(); }
    bool operator==(const CohereAsrError& other) const { return kind_ == other.kind_ && message_ == other.message_; }

    static std::string_view prefix(Kind kind);

private:
    Kind kind_;
    std::string message_;
};

}  // namespace sonvex
