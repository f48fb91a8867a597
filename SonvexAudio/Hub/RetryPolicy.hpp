#pragma once

#include <exception>
#include <stdexcept>

namespace sonvex {

// Which failures are worth another try, and which are a cancellation. The
// download loops retry transient errors; model loading keeps the cache for
// both kinds instead of deleting it.
namespace RetryPolicy {

// Wraps an error with the pause a server asked for ("Retry-After", seconds,
// never negative). Only the retry loop sees it; it unwraps it.
class RetryAfterHint : public std::runtime_error {
public:
    RetryAfterHint(std::exception_ptr underlying, double retryAfter);
    const std::exception_ptr& underlying() const noexcept { return underlying_; }
    double retryAfter() const noexcept { return retryAfter_; }

private:
    std::exception_ptr underlying_;
    double retryAfter_;
};

// A network hiccup, a rate limit, a stalled or refused download, or an HTTP
// 5xx under a failed download. A RetryAfterHint itself is not transient.
bool isTransient(const std::exception_ptr& error);
// A cancelled task, or a chain of platform errors holding a cancelled
// network request or a user cancellation.
bool isCancellation(const std::exception_ptr& error);

}  // namespace RetryPolicy
}  // namespace sonvex
