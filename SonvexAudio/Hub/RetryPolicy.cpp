/*
 * Classifies caught errors for the download retry loops by rethrowing each exception_ptr and
 * matching on its type. isTransient accepts a chosen set of URL-domain platform codes and some
 * DownloadError cases. isCancellation accepts a CancellationError, or walks a platform error's
 * underlying chain looking for a cancelled request or a user cancellation.
 */
#include "SonvexAudio/Hub/RetryPolicy.hpp"

#include "Platform/System/PlatformError.hpp"
#include "SonvexAudio/Hub/DownloadError.hpp"

#include <set>

namespace sonvex::RetryPolicy {

// what() is the underlying error's localized description, so the hint reads like the error it
// wraps.
RetryAfterHint::RetryAfterHint(std::exception_ptr underlying, double retryAfter)
    : std::runtime_error(platform::localizedDescription(underlying)),
      underlying_(std::move(underlying)),
      retryAfter_(retryAfter) {}

namespace {

bool isTransientURLCode(long code) {
    using namespace platform::URLErrorCode;
    switch (code) {
        case timedOut:
        case cannotConnectToHost:
        case cannotFindHost:
        case networkConnectionLost:
        case notConnectedToInternet:
        case dnsLookupFailed:
        case secureConnectionFailed:
        case resourceUnavailable:
            return true;
        default:
            return false;
    }
}

}  // namespace

bool isTransient(const std::exception_ptr& error) {
    // A null pointer holds no error and is neither transient nor a cancellation.
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const platform::PlatformError& platformError) {
        return platformError.domain() == platform::urlErrorDomain && isTransientURLCode(platformError.code());
    } catch (const DownloadError& downloadError) {
        const auto& value = downloadError.value();
        if (std::holds_alternative<DownloadError::RateLimited>(value) ||
            std::holds_alternative<DownloadError::Stalled>(value) ||
            std::holds_alternative<DownloadError::InvalidArtifact>(value)) {
            return true;
        }
        if (const auto* failed = downloadError.as<DownloadError::DownloadFailed>()) {
            const platform::ErrorObject underlying = platform::errorObject(failed->underlying);
            // Under DownloadFailed, only HTTP-domain codes 500 to 599 are retried. A 503
            // qualifies, while a 404 is final.
            return underlying.domain == platform::httpErrorDomain && underlying.code >= 500 && underlying.code <= 599;
        }
        return false;
    } catch (...) {
        return false;
    }
}

bool isCancellation(const std::exception_ptr& error) {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const platform::CancellationError&) {
        return true;
    } catch (...) {}
    // visited keeps each identity already seen. If the underlying chain loops back, the walk ends
    // with false instead of running forever.
    std::set<const void*> visited;
    platform::ErrorObject object = platform::errorObject(error);
    for (;;) {
        visited.insert(object.identity);
        if (object.domain == platform::urlErrorDomain && object.code == platform::URLErrorCode::cancelled) return true;
        if (object.domain == platform::cocoaErrorDomain && object.code == platform::CocoaErrorCode::userCancelled) {
            return true;
        }
        if (!object.underlying) return false;
        platform::ErrorObject next = platform::errorObject(object.underlying);
        // A null identity ends the walk as not a cancellation.
        if (next.identity == nullptr) return false;
        if (visited.count(next.identity) != 0) return false;
        object = std::move(next);
    }
}

}  // namespace sonvex::RetryPolicy
