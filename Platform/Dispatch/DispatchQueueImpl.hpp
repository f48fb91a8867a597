#pragma once

// Internal to the dispatch layer: the work list shared by a serial queue's
// worker and by the main loop.

#include "Platform/Dispatch/DispatchQueue.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace platform {

struct DispatchQueue::Impl {
    using Clock = std::chrono::steady_clock;

    Impl(std::string label, QoS qos, bool isMain) : label(std::move(label)), qos(qos), isMain(isMain) {}

    const std::string label;
    const QoS qos;
    const bool isMain;

    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> ready;
    // Keyed by deadline; a multimap keeps insertion order among equal keys.
    std::multimap<Clock::time_point, std::function<void()>> delayed;
    bool stopping = false;

    // Serial queues: the worker. Main queue: the thread running the loop, if
    // any, and the stop request.
    std::thread worker;
    std::thread::id runner;
    bool stopRequested = false;

    // Moves due delayed items to the ready list. Needs `mutex`.
    void promoteDue(Clock::time_point now) {
        while (!delayed.empty() && delayed.begin()->first <= now) {
            ready.push_back(std::move(delayed.begin()->second));
            delayed.erase(delayed.begin());
        }
    }

    void enqueue(std::function<void()> work) {
        {
            std::lock_guard lock(mutex);
            ready.push_back(std::move(work));
        }
        wake.notify_all();
    }
};

// The queue whose work the calling thread is running, or null.
DispatchQueue::Impl*& currentQueueImpl();

}  // namespace platform
