/*
 * Runs a download operation repeatedly with exponential backoff, and builds the hub's authorised
 * GET requests on the shared session. withRetryLoop calls the operation, unwraps a
 * RetryPolicy::RetryAfterHint to reach the real error and the server's suggested wait, and
 * rethrows when attempts run out or the error is not transient; otherwise it logs and pauses
 * through the installed sleeper. That sleeper is process-wide state guarded by sleeperLock and
 * swapped with setRetrySleeper. fetchFile turns status, Content-Type and body checks into
 * DownloadError values inside that loop, while fetchWithAuth makes one request and checks nothing.
 */
#include "SonvexAudio/Hub/DownloadRetry.hpp"

#include "Platform/System/AsciiText.hpp"
#include "Platform/System/PlatformError.hpp"
#include "SonvexAudio/Core/Logging/AppLogger.hpp"
#include "SonvexAudio/Hub/DownloadError.hpp"
#include "SonvexAudio/Hub/ModelCacheStore.hpp"
#include "SonvexAudio/Hub/ModelHub.hpp"
#include "SonvexAudio/Hub/RepositoryClient.hpp"
#include "SonvexAudio/Hub/RetryPolicy.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <mutex>

namespace sonvex {
namespace DownloadUtils {

namespace {

// Waits on a private condition variable whose predicate is never true, so only the timeout or the
// stop token can end the wait; for example, 2.5 seconds becomes 2 500 000 000 ns.
void realSleep(double seconds, std::stop_token stopToken) {
    std::mutex lock;
    std::condition_variable_any wake;
    std::unique_lock guard(lock);
    const auto duration = std::chrono::nanoseconds(static_cast<std::int64_t>(seconds * 1e9));
    wake.wait_for(guard, stopToken, duration, [] { return false; });
    // A stop request turns the pause into CancellationError, which leaves the retry loop instead
    // of starting another attempt.
    if (stopToken.stop_requested()) throw platform::CancellationError();
}

std::mutex sleeperLock;
// A function-local static, so the real sleeper exists before the first use; every read and write
// of it in this file holds sleeperLock.
RetrySleeper& installedSleeper() {
    static RetrySleeper sleeper = realSleep;
    return sleeper;
}

// One decimal place for the log line: a delay of 4 prints as "4.0".
std::string formatted(double seconds) {
    char text[64];
    std::snprintf(text, sizeof text, "%.1f", seconds);
    return text;
}

}  // namespace

RetrySleeper setRetrySleeper(RetrySleeper sleeper) {
    std::lock_guard guard(sleeperLock);
    RetrySleeper previous = std::move(installedSleeper());
    // An empty argument reinstalls realSleep, so the installed sleeper is never an empty function.
    installedSleeper() = sleeper ? std::move(sleeper) : RetrySleeper(realSleep);
    return previous;
}

void withRetryLoop(const std::string& description, int maxAttempts, double minBackoff, const AppLogger& logger,
                   const std::function<void(int)>& operation, std::stop_token stopToken) {
    // A count of zero or below still gives one attempt, and a negative backoff becomes no wait at
    // all.
    maxAttempts = std::max(1, maxAttempts);
    minBackoff = std::max(0.0, minBackoff);
    for (int attempt = 1;; ++attempt) {
        std::exception_ptr error;
        try {
            operation(attempt);
            return;
        } catch (...) {
            error = std::current_exception();
        }
        // When the error is not a hint, the catch-all below leaves underlying as the thrown error
        // itself and hint empty.
        std::exception_ptr underlying = error;
        std::optional<double> hint;
        try {
            std::rethrow_exception(error);
        } catch (const RetryPolicy::RetryAfterHint& wrapped) {
            underlying = wrapped.underlying();
            hint = wrapped.retryAfter();
        } catch (...) {}
        // Rethrows the unwrapped error, so callers never see the RetryAfterHint wrapper, even on
        // the last attempt.
        if (attempt >= maxAttempts || !RetryPolicy::isTransient(underlying)) std::rethrow_exception(underlying);

        // Doubles per attempt: with minBackoff 2, attempts 1, 2 and 3 wait 2, 4 and 8 seconds.
        const double backoff = minBackoff * std::pow(2.0, attempt - 1);
        // The server's wait is cut to 30 s; without a hint it counts as 0, so the plain backoff
        // wins.
        const double capped = hint ? std::min(*hint, 30.0) : 0.0;
        // The larger of the two: backoff 4 and hint 45 give capped 30, so the delay is 30; backoff
        // 8 and hint 3 give 8.
        const double delay = backoff <= capped ? capped : backoff;
        logger.warning("Download attempt " + std::to_string(attempt) + " for " + description +
                       " failed: " + platform::localizedDescription(underlying) + ". Retrying in " + formatted(delay) +
                       "s" + (backoff < capped ? " (server Retry-After)" : "") + ".");
        RetrySleeper sleeper;
        {
            std::lock_guard guard(sleeperLock);
            // Copied under the lock and called outside it, so a long pause never blocks
            // setRetrySleeper.
            sleeper = installedSleeper();
        }
        // The 1e9 cap keeps the pause finite when 2^(attempt-1) grows without bound at high
        // attempt counts.
        sleeper(std::min(delay, 1.0e9), stopToken);
    }
}

}  // namespace DownloadUtils

namespace ModelHub {

namespace {

HttpRequest authorisedRequest(const std::string& url) {
    HttpRequest request;
    request.url = url;
    request.timeout = 1800;
    request.bearerToken = DownloadUtils::accessToken();
    return request;
}

}  // namespace

std::string fetchFile(const std::string& url, const std::string& description, int maxAttempts, double minBackoff,
                      std::stop_token stopToken) {
    // The label carried by the networkDisabled error, both before the loop and on each attempt.
    const std::string operation = "fetchFile(" + description + ")";
    if (offlineMode()) throw DownloadError::networkDisabled(operation);
    // Built once, with the token read now, and reused unchanged by every attempt.
    const HttpRequest request = authorisedRequest(url);
    return DownloadUtils::withRetry(
        description, maxAttempts, minBackoff, DownloadUtils::logger(),
        [&](int) {
            // Checked again on each attempt, so going offline during a backoff pause stops the
            // next try.
            if (offlineMode()) throw DownloadError::networkDisabled(operation);
            auto [body, response] = session().data(request, stopToken);
            const long status = response.statusCode;
            // 429 and 503 become rateLimited; when the response gives a usable Retry-After, it is
            // wrapped in a hint so the loop can wait that long.
            if (status == 429 || status == 503) {
                DownloadError limited =
                    DownloadError::rateLimited(static_cast<int>(status), "Rate limited while fetching " + description +
                                                                             " (HTTP " + std::to_string(status) + ")");
                if (const auto seconds = DownloadUtils::retryAfterSeconds(response)) {
                    throw RetryPolicy::RetryAfterHint(std::make_exception_ptr(limited), *seconds);
                }
                throw limited;
            }
            // Any other status outside 2xx is reported as downloadFailed with an HTTP status error
            // as its cause.
            if (status < 200 || status > 299) {
                throw DownloadError::downloadFailed(description,
                                                    std::make_exception_ptr(platform::httpStatusError(status)));
            }
            // A header check first, then the body checks, so an HTML error page with a 200 status
            // is refused as an invalid artifact.
            if (const auto type = response.headers.value("Content-Type")) {
                const std::string lower = platform::lowercased(*type);
                if (lower.find("text/html") != std::string::npos) {
                    throw DownloadError::invalidArtifact(description, "server returned Content-Type: " + lower);
                }
            }
            if (body.empty()) throw DownloadError::invalidArtifact(description, "empty file");
            if (DownloadUtils::looksLikeHTML(body)) {
                throw DownloadError::invalidArtifact(description, "response body begins with HTML markup");
            }
            return std::move(body);
        },
        stopToken);
}

// A single attempt with no retry and no status or body checks; only offline mode refuses it.
std::pair<std::string, HttpResponse> fetchWithAuth(const std::string& url, std::stop_token stopToken) {
    if (offlineMode()) throw DownloadError::networkDisabled("fetchWithAuth(" + url + ")");
    return session().data(authorisedRequest(url), std::move(stopToken));
}

}  // namespace ModelHub
}  // namespace sonvex
