/*
 * Builds PlatformError values for file, network and HTTP errors and converts any thrown value into
 * an ErrorObject or a description. errorObject rethrows the exception_ptr and sorts it by catch
 * clause, most specific first: a PlatformError keeps its domain, code and underlying error; a
 * std::system_error maps to the POSIX domain or to its category's name; other exceptions keep only
 * their type name and text.
 */
#include "Platform/System/PlatformError.hpp"

#include <system_error>
#include <typeinfo>

namespace platform {

PlatformError::PlatformError(std::string domain, long code, const std::string& localizedDescription,
                             std::optional<std::filesystem::path> filePath, std::exception_ptr underlying)
    : std::runtime_error(localizedDescription),
      domain_(std::move(domain)),
      code_(code),
      filePath_(std::move(filePath)),
      underlying_(std::move(underlying)) {}

PlatformError cocoaError(long code, const std::filesystem::path& path, const std::string& localizedDescription) {
    // The path is stored as the error's file path; the description is used as given.
    return PlatformError(std::string(cocoaErrorDomain), code, localizedDescription, path);
}

namespace {

// Known network codes get fixed texts; any other, such as -1002, falls to the generic text that
// names the domain and the number.
std::string urlErrorText(long code) {
    switch (code) {
        case URLErrorCode::cancelled:
            return "cancelled";
        case URLErrorCode::timedOut:
            return "The request timed out.";
        case URLErrorCode::cannotFindHost:
            return "A server with the specified hostname could not be found.";
        case URLErrorCode::cannotConnectToHost:
            return "Could not connect to the server.";
        case URLErrorCode::networkConnectionLost:
            return "The network connection was lost.";
        case URLErrorCode::dnsLookupFailed:
            return "The DNS lookup failed.";
        case URLErrorCode::resourceUnavailable:
            return "The resource is unavailable.";
        case URLErrorCode::notConnectedToInternet:
            return "The Internet connection appears to be offline.";
        case URLErrorCode::secureConnectionFailed:
            return "An SSL error has occurred and a secure connection to the server cannot be made.";
        default:
            return "The operation couldn\u2019t be completed. (NSURLErrorDomain error " + std::to_string(code) + ".)";
    }
}

}  // namespace

PlatformError urlError(long code) { return PlatformError(std::string(urlErrorDomain), code, urlErrorText(code)); }

PlatformError httpStatusError(long statusCode) {
    // Example: status 404 gives code 404 and a text ending "(HTTP error 404.)".
    return PlatformError(std::string(httpErrorDomain), statusCode,
                         "The operation couldn\u2019t be completed. (HTTP error " + std::to_string(statusCode) + ".)");
}

ErrorObject errorObject(const std::exception_ptr& error) {
    ErrorObject object;
    // A null pointer gives an empty domain, code 0 and an empty description.
    if (!error) return object;
    try {
        std::rethrow_exception(error);
    } catch (const PlatformError& platformError) {
        object.domain = platformError.domain();
        object.code = platformError.code();
        // Only this branch fills underlying, so a chain walked through errorObject ends at the
        // first error that is not a PlatformError.
        object.underlying = platformError.underlying();
        object.localizedDescription = platformError.what();
        object.identity = &platformError;
    } catch (const std::system_error& systemError) {
        const std::error_category& category = systemError.code().category();
        // Errors of the generic and system categories share the POSIX domain, and each keeps its
        // errno as the code.
        if (category == std::generic_category() || category == std::system_category()) {
            object.domain = std::string(posixErrorDomain);
        } else {
            object.domain = category.name();
        }
        object.code = systemError.code().value();
        object.localizedDescription = systemError.what();
        object.identity = &systemError;
    } catch (const std::exception& other) {
        // The type name comes from typeid, whose form depends on the compiler; code stays 0.
        object.domain = typeid(other).name();
        object.localizedDescription = other.what();
        object.identity = &other;
    } catch (...) {
        // A thrown value that is not an exception leaves identity null.
        object.domain = "unknown";
        object.localizedDescription = "An unknown error occurred.";
    }
    return object;
}

std::string localizedDescription(const std::exception_ptr& error) {
    if (!error) return {};
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& exception) {
        return exception.what();
    } catch (...) {
        return "An unknown error occurred.";
    }
}

}  // namespace platform
