#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace platform {

// Quality of service of a queue's worker. Interactive and initiated work keep
// the default scheduling priority; utility and background work run at a
// lower one (a higher nice value) so they never starve the audio path.
enum class QoS { userInteractive, userInitiated, defaultQoS, utility, background };

class MainLoop;

// A serial queue: work items run one at a time, in the order they were
// submitted, on the queue's own worker thread. The main queue
// (DispatchQueue::main()) has no thread: its items run on the thread that
// drives MainLoop.
class DispatchQueue {
public:
    explicit DispatchQueue(std::string label, QoS qos = QoS::defaultQoS);
    // Runs every item already queued, drops delayed items that are not due
    // yet, then joins the worker.
    ~DispatchQueue();

    DispatchQueue(const DispatchQueue&) = delete;
    DispatchQueue& operator=(const DispatchQueue&) = delete;

    static DispatchQueue& main();

    void async(std::function<void()> work);

    // Runs `work` on the queue and waits for it. Called from the queue itself
    // (or, for the main queue, from the thread that runs it) the work runs
    // inline instead of deadlocking. An exception thrown by `work` is
    // rethrown to the caller.
    void sync(const std::function<void()>& work);

    // Like sync, returning what `work` returns.
    template <class F>
    requires std::is_invocable_v<F&>
    auto sync(F&& work) -> std::invoke_result_t<F&> {
        using Result = std::invoke_result_t<F&>;
        if constexpr (std::is_void_v<Result>) {
            runSync([&work] { work(); });
        } else {
            std::optional<Result> result;
            runSync([&work, &result] { result.emplace(work()); });
            return std::move(*result);
        }
    }

    // Runs `work` on the queue once `delay` has passed (on the monotonic
    // clock). Items whose deadlines are equal run in submission order.
    void asyncAfter(std::chrono::nanoseconds delay, std::function<void()> work);

    // True while the calling thread runs this queue's work.
    bool isCurrent() const;
    const std::string& label() const;
    QoS qos() const;

    struct Impl;

private:
    struct MainTag {};
    explicit DispatchQueue(MainTag);
    void runSync(const std::function<void()>& work);
    friend class MainLoop;

    std::shared_ptr<Impl> impl_;
};

}  // namespace platform
