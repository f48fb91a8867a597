/*
 * Turns each DownloadError case into its fixed message. describe visits the variant with one
 * lambda per case, and the constructor stores that text as what() next to the case itself. Every
 * named factory builds one case from its arguments and passes it through that constructor.
 * wholeSeconds formats the stall window for the Stalled message.
 */
#include "SonvexAudio/Hub/DownloadError.hpp"

#include "Platform/System/Visitor.hpp"

#include "Platform/System/PlatformError.hpp"

#include <cmath>
#include <cstdio>

namespace sonvex {
namespace {

// Whole seconds, truncated toward zero; "120" for 120.0 and "2" for 2.9.
std::string wholeSeconds(double seconds) {
    // Infinite and NaN windows get fixed words instead of going through snprintf.
    if (!std::isfinite(seconds)) return seconds > 0 ? "inf" : (seconds < 0 ? "-inf" : "nan");
    double whole = std::trunc(seconds);
    // trunc(-0.4) gives -0.0, which "%.0f" prints as "-0"; -0.0 compares equal to 0, so this
    // assignment turns it into +0.
    if (whole == 0) whole = 0;  // no "-0"
    char text[64];
    // whole is already integral, so "%.0f" prints its digits without a decimal point.
    std::snprintf(text, sizeof text, "%.0f", whole);
    return text;
}

}  // namespace

std::string DownloadError::describe(const Case& value) {
    return std::visit(
        platform::Visitor{
            [](const RateLimited& c) { return "Hugging Face rate limit encountered: " + c.message; },
            [](const DownloadFailed& c) {
                return "Failed to download " + c.path + ": " + platform::localizedDescription(c.underlying);
            },
            [](const ModelNotFound& c) { return "Model file not found: " + c.path; },
            [](const HtmlErrorResponse& c) {
                return "HuggingFace returned HTML instead of JSON for " + c.path +
                       " (rate limit or server issue): " + c.snippet;
            },
            [](const InvalidArtifact& c) {
                return "Downloaded artifact for " + c.path + " is invalid (" + c.reason + "); refusing to cache it.";
            },
            [](const Stalled& c) {
                return "Download of " + c.path + " stalled (no meaningful progress for " + wholeSeconds(c.window) +
                       "s); cancelled for retry.";
            },
            [](const NetworkDisabled& c) { return "SonvexAudio offline mode: " + c.operation + " blocked"; },
            [](const ModelMissing& c) {
                // For repo "r" with missing {"a.bin", "b.json"} the text ends in ": a.bin,
                // b.json"; an empty list leaves it ending in ": ".
                std::string text = "SonvexAudio offline mode: required models missing for " + c.repo + ": ";
                for (std::size_t i = 0; i < c.missing.size(); ++i) {
                    if (i > 0) text += ", ";
                    text += c.missing[i];
                }
                return text;
            },
            [](const InvalidResponse&) { return std::string("Received an invalid response from Hugging Face."); },
        },
        value);
}

// describe reads value before value_ is move-constructed from it; the base class is always
// initialised before members, so this order holds.
DownloadError::DownloadError(Case value) : std::runtime_error(describe(value)), value_(std::move(value)) {}

// Each factory moves its arguments into the matching case without checking them; rateLimited, for
// instance, accepts any status code.
DownloadError DownloadError::rateLimited(int statusCode, std::string message) {
    return DownloadError(RateLimited{statusCode, std::move(message)});
}
DownloadError DownloadError::downloadFailed(std::string path, std::exception_ptr underlying) {
    return DownloadError(DownloadFailed{std::move(path), std::move(underlying)});
}
DownloadError DownloadError::modelNotFound(std::string path) { return DownloadError(ModelNotFound{std::move(path)}); }
DownloadError DownloadError::htmlErrorResponse(std::string path, std::string snippet) {
    return DownloadError(HtmlErrorResponse{std::move(path), std::move(snippet)});
}
DownloadError DownloadError::invalidArtifact(std::string path, std::string reason) {
    return DownloadError(InvalidArtifact{std::move(path), std::move(reason)});
}
DownloadError DownloadError::stalled(std::string path, double window) {
    return DownloadError(Stalled{std::move(path), window});
}
DownloadError DownloadError::networkDisabled(std::string operation) {
    return DownloadError(NetworkDisabled{std::move(operation)});
}
DownloadError DownloadError::modelMissing(std::string repo, std::vector<std::string> missing) {
    return DownloadError(ModelMissing{std::move(repo), std::move(missing)});
}
DownloadError DownloadError::invalidResponse() { return DownloadError(InvalidResponse{}); }

}  // namespace sonvex
