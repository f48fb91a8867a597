#pragma once

#include <exception>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace platform {

// Error domains the SDK recognises by name: file-system and user-cancel
// errors, the network client's errors, errno values, and HTTP statuses that a
// download reports as an underlying error.
inline constexpr std::string_view cocoaErrorDomain = "NSCocoaErrorDomain";
inline constexpr std::string_view urlErrorDomain = "NSURLErrorDomain";
inline constexpr std::string_view posixErrorDomain = "NSPOSIXErrorDomain";
inline constexpr std::string_view httpErrorDomain = "HTTP";

namespace CocoaErrorCode {
inline constexpr long fileNoSuchFile = 4;
inline constexpr long fileReadCorruptFile = 259;
inline constexpr long fileReadNoSuchFile = 260;
inline constexpr long fileWriteInvalidFileName = 514;
inline constexpr long userCancelled = 3072;
}  // namespace CocoaErrorCode

namespace URLErrorCode {
inline constexpr long cancelled = -999;
inline constexpr long timedOut = -1001;
inline constexpr long cannotFindHost = -1003;
inline constexpr long cannotConnectToHost = -1004;
inline constexpr long networkConnectionLost = -1005;
inline constexpr long dnsLookupFailed = -1006;
inline constexpr long resourceUnavailable = -1008;
inline constexpr long notConnectedToInternet = -1009;
inline constexpr long secureConnectionFailed = -1200;
}  // namespace URLErrorCode

// An error object of a named domain with a numeric code, an optional file
// path, and optionally the error that caused it. what() is the localized
// description. The underlying error may be replaced after construction,
// which is how a chain is built from the inside out.
class PlatformError : public std::runtime_error {
public:
    PlatformError(std::string domain, long code, const std::string& localizedDescription,
                  std::optional<std::filesystem::path> filePath = std::nullopt,
                  std::exception_ptr underlying = nullptr);

    const std::string& domain() const noexcept { return domain_; }
    long code() const noexcept { return code_; }
    std::string localizedDescription() const { return what(); }
    const std::optional<std::filesystem::path>& filePath() const noexcept { return filePath_; }
    const std::exception_ptr& underlying() const noexcept { return underlying_; }
    void setUnderlying(std::exception_ptr underlying) noexcept { underlying_ = std::move(underlying); }

    bool is(std::string_view domain, long code) const noexcept { return domain_ == domain && code_ == code; }

private:
    std::string domain_;
    long code_;
    std::optional<std::filesystem::path> filePath_;
    std::exception_ptr underlying_;
};

// A file-system error of the Cocoa domain with the file it concerns.
PlatformError cocoaError(long code, const std::filesystem::path& path, const std::string& localizedDescription);
// A network client error with its standard description.
PlatformError urlError(long code);
// An HTTP status seen as an error ("HTTP" domain, the status as code).
PlatformError httpStatusError(long statusCode);

// Thrown by a blocking operation whose stop token was triggered: the task
// was cancelled.
class CancellationError : public std::runtime_error {
public:
    CancellationError() : std::runtime_error("The operation was cancelled.") {}
};

// Any error as a platform error object: its domain and code, the error under
// it (only platform errors carry one) and its description. std::system_error
// of the generic or system category maps to the POSIX domain with its errno;
// other errors get their type's name as domain and code 0.
struct ErrorObject {
    std::string domain;
    long code = 0;
    std::exception_ptr underlying;
    std::string localizedDescription;
    // Identity of the error object, for walking chains without looping.
    const void* identity = nullptr;
};
ErrorObject errorObject(const std::exception_ptr& error);

// The description of any thrown value: what() of an exception, a fixed text
// otherwise.
std::string localizedDescription(const std::exception_ptr& error);

}  // namespace platform
