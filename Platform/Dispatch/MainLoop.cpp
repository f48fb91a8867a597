#include "Platform/Dispatch/MainLoop.hpp"

#include "Platform/Dispatch/DispatchQueue.hpp"
#include "Platform/Dispatch/DispatchQueueImpl.hpp"

#include <optional>

namespace platform {

namespace {

using Impl = DispatchQueue::Impl;
using Clock = Impl::Clock;

enum class Mode { untilStop, untilEmpty };

// Runs main-queue items on the calling thread. Marks the thread as the main
// queue's runner for the duration, restoring whatever ran before (a loop may
// be entered from inside a main-queue item).
std::size_t runMain(Impl& impl, Mode mode, std::optional<Clock::time_point> deadline) {
    Impl* previousCurrent = currentQueueImpl();
    currentQueueImpl() = &impl;

    std::size_t ran = 0;
    // Once the deadline has passed, a last pass runs what was due by then, so
    // a slow start (a descheduled thread) does not skip work that came due in
    // time.
    bool lastPass = false;
    std::unique_lock lock(impl.mutex);
    auto previousRunner = impl.runner;
    impl.runner = std::this_thread::get_id();
    for (;;) {
        if (mode == Mode::untilStop && impl.stopRequested) {
            impl.stopRequested = false;
            break;
        }
        auto now = Clock::now();
        if (deadline && now >= *deadline) {
            lastPass = true;
        }
        impl.promoteDue(lastPass ? *deadline : now);
        if (!impl.ready.empty()) {
            auto work = std::move(impl.ready.front());
            impl.ready.pop_front();
            lock.unlock();
            work();
            work = nullptr;
            ++ran;
            lock.lock();
            continue;
        }
        if (mode == Mode::untilEmpty || lastPass) {
            break;
        }
        auto wakeAt = deadline;
        if (!impl.delayed.empty() && (!wakeAt || impl.delayed.begin()->first < *wakeAt)) {
            wakeAt = impl.delayed.begin()->first;
        }
        if (wakeAt) {
            impl.wake.wait_until(lock, *wakeAt);
        } else {
            impl.wake.wait(lock);
        }
    }
    impl.runner = previousRunner;
    lock.unlock();

    currentQueueImpl() = previousCurrent;
    return ran;
}

}  // namespace

std::size_t MainLoop::run() { return runMain(*DispatchQueue::main().impl_, Mode::untilStop, std::nullopt); }

void MainLoop::stop() {
    Impl& impl = *DispatchQueue::main().impl_;
    {
        std::lock_guard lock(impl.mutex);
        impl.stopRequested = true;
    }
    impl.wake.notify_all();
}

std::size_t MainLoop::drain() { return runMain(*DispatchQueue::main().impl_, Mode::untilEmpty, std::nullopt); }

std::size_t MainLoop::runFor(std::chrono::milliseconds duration) {
    return runMain(*DispatchQueue::main().impl_, Mode::untilStop, Clock::now() + duration);
}

}  // namespace platform
