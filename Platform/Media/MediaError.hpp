#pragma once

#include <stdexcept>
#include <string>

namespace platform {

/// Failure of the media layer: opening, decoding, encoding or converting
/// audio. `what()` is a one-line text that names the operation, the file when
/// there is one, and the library's own reason.
class MediaError : public std::runtime_error {
public:
    enum class Code {
        invalidArgument,   ///< a caller's value the operation cannot take
        openFailed,        ///< the file cannot be opened or created
        unsupported,       ///< no audio stream, or a format without a decoder or encoder
        decodeFailed,      ///< reading or decoding failed part way
        encodeFailed,      ///< encoding or writing failed
        conversionFailed,  ///< the converter cannot be set up or run
    };

    MediaError(Code code, const std::string& message) : std::runtime_error(message), code_(code) {}

    Code code() const noexcept { return code_; }

private:
    Code code_;
};

}  // namespace platform
