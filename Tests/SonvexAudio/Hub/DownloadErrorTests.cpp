/*
 * Tests DownloadError messages and the error classifiers in RetryPolicy and DownloadUtils. Every
 * error is passed as a std::exception_ptr, so the classifiers have to rethrow it to reach its
 * concrete type. They also follow a PlatformError's underlying error through nested wrappers. The
 * cases fix which failures count as transient and worth a retry, which count as a cancellation,
 * and which count as a missing file.
 */
#include "Platform/System/PlatformError.hpp"
#include "SonvexAudio/Hub/DownloadError.hpp"
#include "SonvexAudio/Hub/ModelCacheStore.hpp"
#include "SonvexAudio/Hub/RetryPolicy.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <system_error>

namespace sonvex {
namespace {

using platform::PlatformError;

// Wraps any error value in an exception_ptr, the form that the classifiers and downloadFailed
// take.
template <typename E>
std::exception_ptr ptr(E error) {
    return std::make_exception_ptr(std::move(error));
}

// what and errorDescription must give the same text for each case.
TEST(DownloadErrorMessages, EveryCaseHasItsFixedText) {
    const auto http404 = ptr(platform::httpStatusError(404));
    // stalled shows its seconds truncated to whole numbers, so 2.9 becomes 2s. modelMissing joins
    // the names with a comma and a space, and with an empty list nothing follows the colon.
    const struct {
        DownloadError error;
        std::string message;
    } cases[] = {
        {DownloadError::rateLimited(429, "slow down"), "Hugging Face rate limit encountered: slow down"},
        {DownloadError::downloadFailed("a/b.bin", ptr(std::runtime_error("boom"))), "Failed to download a/b.bin: boom"},
        {DownloadError::modelNotFound("x.mlmodelc"), "Model file not found: x.mlmodelc"},
        {DownloadError::htmlErrorResponse("sub", "<!DOCTYPE"),
         "HuggingFace returned HTML instead of JSON for sub (rate limit or server issue): <!DOCTYPE"},
        {DownloadError::invalidArtifact("v.json", "empty file"),
         "Downloaded artifact for v.json is invalid (empty file); refusing to cache it."},
        {DownloadError::stalled("w.bin", 120.0),
         "Download of w.bin stalled (no meaningful progress for 120s); cancelled for retry."},
        {DownloadError::stalled("w.bin", 2.9),
         "Download of w.bin stalled (no meaningful progress for 2s); cancelled for retry."},
        {DownloadError::networkDisabled("download(vad)"), "SonvexAudio offline mode: download(vad) blocked"},
        {DownloadError::modelMissing("x", {"a.mlmodelc", "b.json"}),
         "SonvexAudio offline mode: required models missing for x: a.mlmodelc, b.json"},
        {DownloadError::modelMissing("x", {}), "SonvexAudio offline mode: required models missing for x: "},
        {DownloadError::invalidResponse(), "Received an invalid response from Hugging Face."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.what(), c.message);
        EXPECT_EQ(c.error.errorDescription(), c.message);
    }
}

// Network failures that may pass count as transient, while a cancelled request and the -1100 code
// do not. A downloadFailed counts for HTTP 502 and 599 but not for 404 or 600, and not when it
// wraps a URL timeout, even though a bare timeout counts. Rate limits, stalls and invalid
// artifacts count. A RetryAfterHint is not transient itself, even when it wraps a rate limit.
TEST(RetryPolicyTransient, ClassifiesNetworkAndDownloadErrors) {
    using namespace platform::URLErrorCode;
    const struct {
        std::exception_ptr error;
        bool transient;
        const char* what;
    } cases[] = {
        {ptr(platform::urlError(timedOut)), true, "timed out"},
        {ptr(platform::urlError(cannotConnectToHost)), true, "cannot connect"},
        {ptr(platform::urlError(cannotFindHost)), true, "cannot find host"},
        {ptr(platform::urlError(networkConnectionLost)), true, "connection lost"},
        {ptr(platform::urlError(notConnectedToInternet)), true, "offline"},
        {ptr(platform::urlError(dnsLookupFailed)), true, "dns"},
        {ptr(platform::urlError(secureConnectionFailed)), true, "tls"},
        {ptr(platform::urlError(resourceUnavailable)), true, "unavailable"},
        {ptr(platform::urlError(cancelled)), false, "cancelled request"},
        {ptr(platform::urlError(-1100)), false, "file does not exist"},
        {ptr(DownloadError::rateLimited(429, "m")), true, "rate limited"},
        {ptr(DownloadError::stalled("p", 1)), true, "stalled"},
        {ptr(DownloadError::invalidArtifact("p", "r")), true, "invalid artifact"},
        {ptr(DownloadError::downloadFailed("p", ptr(platform::httpStatusError(502)))), true, "HTTP 502"},
        {ptr(DownloadError::downloadFailed("p", ptr(platform::httpStatusError(599)))), true, "HTTP 599"},
        {ptr(DownloadError::downloadFailed("p", ptr(platform::httpStatusError(404)))), false, "HTTP 404"},
        {ptr(DownloadError::downloadFailed("p", ptr(platform::httpStatusError(600)))), false, "HTTP 600"},
        {ptr(DownloadError::downloadFailed("p", ptr(platform::urlError(timedOut)))), false, "failed over timeout"},
        {ptr(DownloadError::modelNotFound("p")), false, "not found"},
        {ptr(DownloadError::htmlErrorResponse("p", "s")), false, "html"},
        {ptr(DownloadError::networkDisabled("op")), false, "offline mode"},
        {ptr(DownloadError::modelMissing("r", {})), false, "missing"},
        {ptr(DownloadError::invalidResponse()), false, "invalid response"},
        {ptr(RetryPolicy::RetryAfterHint(ptr(DownloadError::rateLimited(429, "m")), 10)), false, "hint itself"},
        {ptr(std::runtime_error("other")), false, "other"},
    };
    for (const auto& c : cases) EXPECT_EQ(RetryPolicy::isTransient(c.error), c.transient) << c.what;
}

// isCancellation accepts the platform cancellation error, a cancelled URL request and the
// user-cancelled code in the cocoa domain. It also looks through underlying errors at any depth.
TEST(RetryPolicyCancellation, FollowsUnderlyingChainsAndStopsAtCycles) {
    EXPECT_TRUE(RetryPolicy::isCancellation(ptr(platform::CancellationError())));
    EXPECT_TRUE(RetryPolicy::isCancellation(ptr(platform::urlError(platform::URLErrorCode::cancelled))));
    EXPECT_TRUE(RetryPolicy::isCancellation(
        ptr(PlatformError(std::string(platform::cocoaErrorDomain), platform::CocoaErrorCode::userCancelled, "x"))));
    EXPECT_FALSE(RetryPolicy::isCancellation(ptr(platform::urlError(platform::URLErrorCode::timedOut))));
    EXPECT_FALSE(RetryPolicy::isCancellation(ptr(std::runtime_error("x"))));

    // A wrapper whose underlying error is a cancelled request, two levels down.
    const auto inner = ptr(platform::urlError(platform::URLErrorCode::cancelled));
    const auto middle = ptr(PlatformError("Wrapper", 1, "middle", std::nullopt, inner));
    EXPECT_TRUE(RetryPolicy::isCancellation(ptr(PlatformError("Outer", 2, "outer", std::nullopt, middle))));

    // A chain whose underlying entries form a cycle ends with "no".
    auto first = ptr(PlatformError("A", 1, "a"));
    auto second = ptr(PlatformError("B", 2, "b", std::nullopt, first));
    // Rethrows the stored error so that setUnderlying can be called on it; this is how first is
    // linked back to second to close a cycle.
    const auto link = [](const std::exception_ptr& holder, std::exception_ptr target) {
        try {
            std::rethrow_exception(holder);
        } catch (PlatformError& error) {
            error.setUnderlying(std::move(target));
        }
    };
    link(first, second);
    // Both walks must stop on the cycle and answer no rather than loop forever.
    EXPECT_FALSE(RetryPolicy::isCancellation(first));
    EXPECT_FALSE(DownloadUtils::isFileNotFound(first));
    link(first, nullptr);  // break the cycle so that both are freed
}

// Cocoa codes 4 and 260 count as not found, while 259 does not. A filesystem_error counts only
// with no_such_file_or_directory. A match nested as an underlying error also counts.
TEST(FileNotFound, RecognisesCocoaPosixAndNestedErrors) {
    namespace fs = std::filesystem;
    using platform::cocoaError;
    EXPECT_TRUE(DownloadUtils::isFileNotFound(ptr(cocoaError(4, "/x", "gone"))));
    EXPECT_TRUE(DownloadUtils::isFileNotFound(ptr(cocoaError(260, "/x", "gone"))));
    EXPECT_FALSE(DownloadUtils::isFileNotFound(ptr(cocoaError(259, "/x", "corrupt"))));
    EXPECT_TRUE(DownloadUtils::isFileNotFound(
        ptr(fs::filesystem_error("remove", "/x", std::make_error_code(std::errc::no_such_file_or_directory)))));
    EXPECT_FALSE(DownloadUtils::isFileNotFound(
        ptr(fs::filesystem_error("remove", "/x", std::make_error_code(std::errc::permission_denied)))));
    EXPECT_TRUE(DownloadUtils::isFileNotFound(
        ptr(PlatformError("Outer", 9, "outer", std::nullopt, ptr(cocoaError(4, "/x", "gone"))))));
    EXPECT_FALSE(DownloadUtils::isFileNotFound(ptr(std::runtime_error("x"))));
}

}  // namespace
}  // namespace sonvex
