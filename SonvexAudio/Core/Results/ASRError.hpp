#pragma once

#include <exception>
#include <filesystem>
#include <string>
#include <system_error>

namespace sonvex {

// The recognisers' failures. what() is the fixed description of each case.
class ASRError : public std::exception {
public:
    enum class Kind {
        processingFailed,
        unsupportedPlatform,
        streamingConversionFailed,
        fileAccessFailed,
        encoderInstantiationFailed,
        notInitialized,
        invalidAudioData,
        modelLoadFailed,
        modelCompilationFailed,
    };

    static ASRError processingFailed(const std::string& detail);
    static ASRError unsupportedPlatform(const std::string& message);
    // `cause` is the conversion's own failure (e.g. std::current_exception()).
    static ASRError streamingConversionFailed(std::exception_ptr cause);
    static ASRError fileAccessFailed(const std::filesystem::path& file, std::exception_ptr cause);
    static ASRError fileAccessFailed(const std::filesystem::path& file, std::error_code cause);
    static ASRError encoderInstantiationFailed(const std::string& detail);
    static ASRError notInitialized();
    // Too little audio.
    static ASRError invalidAudioData();
    // Audio holding a NaN, an infinity or a sample beyond the SDK's range
    // (the same case, with a description that names the cause).
    static ASRError unusableAudioData();
    static ASRError modelLoadFailed();
    static ASRError modelCompilationFailed();

    Kind kind() const { return kind_; }
    // The underlying failure of streamingConversionFailed and
    // fileAccessFailed, when one was given as an exception.
    std::exception_ptr cause() const { return cause_; }
    const char* what() const noexcept override { return description_.c_str(); }

    // The description of any failure: what() of an exception, or
    // "Unknown error".
    static std::string describe(std::exception_ptr error);

private:
    ASRError(Kind kind, std::string description, std::exception_ptr cause = nullptr)
        : kind_(kind), description_(std::move(description)), cause_(std::move(cause)) {}

    Kind kind_;
    std::string description_;
    std::exception_ptr cause_;
};

}  // namespace sonvex
