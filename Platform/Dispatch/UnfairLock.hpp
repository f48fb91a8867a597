#pragma once

#include <mutex>
#include <utility>

#include "Platform/Dispatch/SpinWait.hpp"

namespace platform {

// A plain non-recursive lock for short critical sections (one field read or
// write). Usable with std::lock_guard and std::unique_lock. A thread that
// finds it held polls it for a moment before it sleeps: the holder is about
// to leave, and waking a sleeper costs far more than the section itself.
class UnfairLock {
public:
    void lock() {
        for (int poll = 0; poll < 100; ++poll) {
            if (mutex_.try_lock()) return;
            cpuRelax();
        }
        mutex_.lock();
    }
    void unlock() { mutex_.unlock(); }
    bool try_lock() { return mutex_.try_lock(); }

    template <class F>
    auto withLock(F&& body) -> decltype(std::forward<F>(body)()) {
        std::lock_guard guard(mutex_);
        return std::forward<F>(body)();
    }

private:
    std::mutex mutex_;
};

}  // namespace platform
