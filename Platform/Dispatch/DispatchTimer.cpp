/*
 * Runs a repeating timer by keeping one delayed item posted on a DispatchQueue at a time. start()
 * sets the first deadline and schedules it; each fire calls the handler, moves the deadline along
 * the interval grid and schedules itself again. Every pending item holds the shared State, so
 * State outlives the DispatchTimer. Its mutex guards the handler, flags and deadline, so cancel()
 * only sets the flag and drops the handler, and the next pending item returns without
 * rescheduling.
 */
#include "Platform/Dispatch/DispatchTimer.hpp"

#include "Platform/Dispatch/DispatchQueue.hpp"

#include <mutex>
#include <stdexcept>

namespace platform {

using Clock = std::chrono::steady_clock;

struct DispatchTimer::State {
    State(DispatchQueue& queue, std::chrono::nanoseconds interval, std::function<void()> handler)
        : queue(queue), interval(interval), handler(std::make_shared<std::function<void()>>(std::move(handler))) {}

    DispatchQueue& queue;
    const std::chrono::nanoseconds interval;

    std::mutex mutex;
    // Shared so that a fire in progress keeps the handler alive while
    // cancel() lets go of it.
    std::shared_ptr<std::function<void()>> handler;
    bool started = false;
    bool cancelled = false;
    Clock::time_point deadline;
};

namespace {

// Declared ahead because fire and scheduleLocked call each other.
void scheduleLocked(const std::shared_ptr<DispatchTimer::State>& state, Clock::time_point now);

void fire(const std::shared_ptr<DispatchTimer::State>& state) {
    std::shared_ptr<std::function<void()>> handler;
    {
        std::lock_guard lock(state->mutex);
        if (state->cancelled) {
            return;
        }
        // The handler is copied under the lock and called outside it. The handler can therefore
        // call cancel(), which takes this mutex, and the copy keeps it alive meanwhile.
        handler = state->handler;
    }
    (*handler)();
    handler.reset();

    std::lock_guard lock(state->mutex);
    // Checked again because the handler, or another thread, may have cancelled during the call.
    if (state->cancelled) {
        return;
    }
    auto now = Clock::now();
    auto next = state->deadline + state->interval;
    if (next <= now) {
        // The queue fell behind: skip the missed fires and stay on the grid.
        auto missed = (now - state->deadline) / state->interval;
        next = state->deadline + (missed + 1) * state->interval;
    }
    state->deadline = next;
    scheduleLocked(state, now);
}

void scheduleLocked(const std::shared_ptr<DispatchTimer::State>& state, Clock::time_point now) {
    // The delay is taken from the caller's `now`. The state mutex is held here while asyncAfter
    // takes the queue's mutex.
    state->queue.asyncAfter(state->deadline - now, [state] { fire(state); });
}

}  // namespace

DispatchTimer::DispatchTimer(DispatchQueue& queue, std::chrono::nanoseconds interval, std::function<void()> handler) {
    if (interval <= std::chrono::nanoseconds::zero()) {
        throw std::invalid_argument("DispatchTimer: the interval must be positive");
    }
    if (!handler) {
        throw std::invalid_argument("DispatchTimer: empty handler");
    }
    state_ = std::make_shared<State>(queue, interval, std::move(handler));
}

DispatchTimer::~DispatchTimer() { cancel(); }

void DispatchTimer::start() {
    std::lock_guard lock(state_->mutex);
    if (state_->started || state_->cancelled) {
        return;
    }
    state_->started = true;
    auto now = Clock::now();
    // The first fire comes one full interval after start.
    state_->deadline = now + state_->interval;
    scheduleLocked(state_, now);
}

void DispatchTimer::cancel() {
    std::shared_ptr<std::function<void()>> released;
    {
        std::lock_guard lock(state_->mutex);
        state_->cancelled = true;
        // Moving the handler out lets its captures go here; a fire that has already copied it
        // keeps its own reference.
        released = std::move(state_->handler);
    }
    // `released` may be the last owner of the handler's captures; they are
    // destroyed here, outside the lock.
}

bool DispatchTimer::isCancelled() const {
    std::lock_guard lock(state_->mutex);
    return state_->cancelled;
}

}  // namespace platform
