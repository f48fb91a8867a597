#pragma once

#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

namespace sonvex {

class AppLogger;
class HttpSession;
struct HttpResponse;

namespace DownloadUtils {

// Waits `seconds` or until the stop request, whichever comes first; throws
// platform::CancellationError on a stop request.
using RetrySleeper = std::function<void(double seconds, std::stop_token stopToken)>;
// Replaces the pause between tries (tests drive time through it); an empty
// function restores the real one. Returns the one set before.
RetrySleeper setRetrySleeper(RetrySleeper sleeper);

// Runs `operation(attempt)` for attempt 1, 2, ... up to `maxAttempts` until
// it returns. A transient failure is retried after minBackoff * 2^(attempt-1)
// seconds, raised to the server's "Retry-After" (at most 30 s); any other
// failure, or the last one, is thrown (unwrapped from RetryAfterHint).
void withRetryLoop(const std::string& description, int maxAttempts, double minBackoff, const AppLogger& logger,
                   const std::function<void(int attempt)>& operation, std::stop_token stopToken = {});

template <typename Operation>
auto withRetry(const std::string& description, int maxAttempts, double minBackoff, const AppLogger& logger,
               Operation&& operation, std::stop_token stopToken = {}) {
    using Result = decltype(operation(1));
    std::optional<Result> result;
    withRetryLoop(
        description, maxAttempts, minBackoff, logger, [&](int attempt) { result.emplace(operation(attempt)); },
        std::move(stopToken));
    return std::move(*result);
}

}  // namespace DownloadUtils

namespace ModelHub {

// A small file wanted in memory: GET with the token (to the registry's own
// origin only), retried like a download, refused when empty or HTML.
std::string fetchFile(const std::string& url, const std::string& description, int maxAttempts, double minBackoff,
                      std::stop_token stopToken = {});
// One authorised GET on the shared session; body and response as they came.
std::pair<std::string, HttpResponse> fetchWithAuth(const std::string& url, std::stop_token stopToken = {});

}  // namespace ModelHub
}  // namespace sonvex
