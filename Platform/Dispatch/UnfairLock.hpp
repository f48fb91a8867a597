#pragma once

#include <mutex>
#include <utility>

namespace platform {

// A plain non-recursive lock for short critical sections (one field read or
// write). Usable with std::lock_guard and std::unique_lock.
class UnfairLock {
public:
    void lock() { mutex_.lock(); }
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
