#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace platform {

class DispatchQueue;

// A repeating timer whose handler runs on a queue. The first fire comes one
// interval after start(), later fires follow on the same grid; fires missed
// while the queue was busy are merged into one. The queue must outlive the
// timer. Timers on the main queue fire through MainLoop.
class DispatchTimer {
public:
    // Throws std::invalid_argument for an interval that is not positive.
    DispatchTimer(DispatchQueue& queue, std::chrono::nanoseconds interval, std::function<void()> handler);
    ~DispatchTimer();

    DispatchTimer(const DispatchTimer&) = delete;
    DispatchTimer& operator=(const DispatchTimer&) = delete;

    // Arms the timer. Starting a started or cancelled timer does nothing.
    void start();

    // Stops the timer for good: once cancel() returns, no new handler call
    // starts. Safe from inside the handler. A call already running on another
    // thread is not waited for.
    void cancel();

    bool isCancelled() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace platform
