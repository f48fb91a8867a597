#pragma once

#include <stdexcept>
#include <string>

namespace platform::ml {

// The model runtime's one error type. what() is the message the caller shows;
// the code says which side was at fault.
class MLModelError : public std::runtime_error {
public:
    enum class Code : int {
        generic = 0,      // a call the runtime cannot carry out (bad arguments, limits)
        featureType = 1,  // an input feature that is missing or does not fit its description
        io = 3,           // a bundle or package that cannot be read, or is malformed
    };

    MLModelError(Code code, const std::string& message) : std::runtime_error(message), code_(code) {}

    Code code() const noexcept { return code_; }

    static MLModelError generic(const std::string& message) { return {Code::generic, message}; }
    static MLModelError featureType(const std::string& message) { return {Code::featureType, message}; }
    static MLModelError io(const std::string& message) { return {Code::io, message}; }

private:
    Code code_;
};

}  // namespace platform::ml
