#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace platform {

namespace taskgroup {

// A task group's child as the worker pool sees it: run() does the work on a
// pooled thread, which is parked again before handOver() tells the group
// that the task has ended; the pool deletes the work after it.
class PooledWork {
public:
    virtual ~PooledWork() = default;
    virtual void run() noexcept = 0;
    virtual void handOver() noexcept = 0;
};

// Starts `work` on a parked thread of the process-wide pool that runs at the
// calling thread's scheduling priority, or on a new thread (which inherits
// it) when none is parked. Threads park for a while after their work and
// end when no work came meanwhile.
void startPooled(std::unique_ptr<PooledWork> work);

// Threads parked in the pool now.
std::size_t parkedThreads();

// Polls `ready` for a short while (about 50 microseconds; not at all when
// the process may run on one processor only) and says whether it turned
// true. Waking a sleeping thread costs tens of microseconds, so a hand-over
// expected any moment is caught by polling before a thread sleeps.
bool spinUntil(const std::atomic<bool>& ready);

}  // namespace taskgroup

// A throwing task group: each added task runs on a thread of its own with a
// stop token that the group triggers when it is cancelled (or when the
// caller's token asks to stop); the body collects finished tasks one at a
// time, in the order they finish, and a task's error is rethrown at the wait
// that collects it. Leaving the group's scope cancels the tasks still running
// and waits until every one has ended, so no task outlives its group.
//
// The group itself is used by one thread, the body's; only the tasks run
// elsewhere, on threads of a shared pool that are reused from task to task
// (taskgroup::startPooled), at the adding thread's scheduling priority. A
// task has ended, its captures destroyed, when the group collects it.
template <typename Result>
class TaskGroup {
public:
    explicit TaskGroup(std::stop_token caller = {})
        : callerStop_(std::move(caller), [this] { stop_.request_stop(); }) {}

    ~TaskGroup() {
        cancelAll();
        waitForAll();
    }

    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;

    void addTask(std::function<Result(std::stop_token)> task) {
        taskgroup::startPooled(std::make_unique<Child>(shared_, std::move(task), stop_.get_token()));
        ++inFlight_;
    }

    // Tasks added and not yet collected.
    std::size_t inFlight() const { return inFlight_; }

    // Waits for the next task to finish and gives its result, or rethrows
    // its error; none when no task is in flight.
    std::optional<Result> next() {
        if (inFlight_ == 0) return std::nullopt;
        Finished finished = takeFinished();
        if (finished.error) std::rethrow_exception(finished.error);
        return std::move(finished.result);
    }

    // Asks every running task to stop; tasks added later start stopped.
    void cancelAll() { stop_.request_stop(); }
    bool isCancelled() const { return stop_.stop_requested(); }

    // Waits until every task has ended, dropping their results and errors.
    void waitForAll() {
        while (inFlight_ > 0) takeFinished();
    }

private:
    struct Finished {
        std::optional<Result> result;
        std::exception_ptr error;
    };

    // What the tasks hand over. Shared with them, so that a task's hand-over
    // may finish after the group has collected it and gone.
    struct Shared {
        std::mutex mutex;
        std::condition_variable changed;
        std::deque<Finished> finished;
        // `finished` holds an entry; polled without the mutex.
        std::atomic<bool> anyFinished = false;
    };

    class Child final : public taskgroup::PooledWork {
    public:
        Child(std::shared_ptr<Shared> shared, std::function<Result(std::stop_token)> task, std::stop_token token)
            : shared_(std::move(shared)), task_(std::move(task)), token_(std::move(token)) {}

        void run() noexcept override {
            try {
                finished_.result.emplace(task_(token_));
            } catch (...) {
                finished_.error = std::current_exception();
            }
            // The task's captures go before the group hears of its end.
            task_ = nullptr;
            token_ = {};
        }

        void handOver() noexcept override {
            {
                std::lock_guard lock(shared_->mutex);
                shared_->finished.push_back(std::move(finished_));
            }
            // Both once the mutex is free, so that the collector, polling or
            // woken, takes it without sleeping on it again. (Raised late,
            // after a woken collector took the entry, the flag only costs
            // the next collection its poll.)
            shared_->anyFinished.store(true, std::memory_order_release);
            shared_->changed.notify_all();
        }

    private:
        std::shared_ptr<Shared> shared_;
        std::function<Result(std::stop_token)> task_;
        std::stop_token token_;
        Finished finished_;
    };

    Finished takeFinished() {
        // A task about to end is collected without sleeping.
        taskgroup::spinUntil(shared_->anyFinished);
        std::unique_lock lock(shared_->mutex);
        shared_->changed.wait(lock, [this] { return !shared_->finished.empty(); });
        Finished finished = std::move(shared_->finished.front());
        shared_->finished.pop_front();
        shared_->anyFinished.store(!shared_->finished.empty(), std::memory_order_relaxed);
        --inFlight_;
        return finished;
    }

    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
    std::stop_source stop_;
    std::stop_callback<std::function<void()>> callerStop_;
    std::size_t inFlight_ = 0;
};

}  // namespace platform
