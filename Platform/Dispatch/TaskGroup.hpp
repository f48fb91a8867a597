#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>

namespace platform {

// A throwing task group: each added task runs on a thread of its own with a
// stop token that the group triggers when it is cancelled (or when the
// caller's token asks to stop); the body collects finished tasks one at a
// time, in the order they finish, and a task's error is rethrown at the wait
// that collects it. Leaving the group's scope cancels the tasks still running
// and waits until every one has ended, so no task outlives its group.
//
// The group itself is used by one thread, the body's; only the tasks run
// elsewhere. New threads start at the creating thread's scheduling priority.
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
        const std::uint64_t id = nextId_++;
        std::thread thread([this, id, task = std::move(task), token = stop_.get_token()] {
            Finished finished{id, std::nullopt, nullptr};
            try {
                finished.result.emplace(task(token));
            } catch (...) {
                finished.error = std::current_exception();
            }
            std::lock_guard lock(mutex_);
            finished_.push_back(std::move(finished));
            changed_.notify_all();
        });
        threads_.emplace(id, std::move(thread));
    }

    // Tasks added and not yet collected.
    std::size_t inFlight() const { return threads_.size(); }

    // Waits for the next task to finish and gives its result, or rethrows
    // its error; none when no task is in flight.
    std::optional<Result> next() {
        if (threads_.empty()) return std::nullopt;
        Finished finished = takeFinished();
        if (finished.error) std::rethrow_exception(finished.error);
        return std::move(finished.result);
    }

    // Asks every running task to stop; tasks added later start stopped.
    void cancelAll() { stop_.request_stop(); }
    bool isCancelled() const { return stop_.stop_requested(); }

    // Waits until every task has ended, dropping their results and errors.
    void waitForAll() {
        while (!threads_.empty()) takeFinished();
    }

private:
    struct Finished {
        std::uint64_t id;
        std::optional<Result> result;
        std::exception_ptr error;
    };

    Finished takeFinished() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return !finished_.empty(); });
        Finished finished = std::move(finished_.front());
        finished_.pop_front();
        lock.unlock();
        // The task has handed over its result; its thread is about to end.
        const auto thread = threads_.find(finished.id);
        thread->second.join();
        threads_.erase(thread);
        return finished;
    }

    std::stop_source stop_;
    std::stop_callback<std::function<void()>> callerStop_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Finished> finished_;
    std::map<std::uint64_t, std::thread> threads_;
    std::uint64_t nextId_ = 0;
};

}  // namespace platform
