#include "Platform/Dispatch/TaskGroup.hpp"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "Platform/Dispatch/SpinWait.hpp"
#include "Platform/System/Processors.hpp"

namespace platform::taskgroup {

namespace {

// How long a thread stays parked without work before it ends.
constexpr std::chrono::seconds parkedLifetime{10};

// How long a hand-over is polled for before the thread sleeps: longer than
// a sleeping thread takes to wake, short beside the work handed over.
constexpr std::chrono::microseconds spinLimit{50};

bool mayRunOnSeveralProcessors() {
    static const bool several = usableProcessorCount() > 1;
    return several;
}

int currentNiceValue() { return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())); }

// A pool thread's slot: where work is handed to it while it is parked.
struct Worker {
    std::condition_variable wake;
    std::unique_ptr<PooledWork> work;
    // `work` was handed over; polled without the pool's mutex.
    std::atomic<bool> handed = false;
    int niceValue = 0;
};

// Grows on demand: a task may wait for another, so work never queues
// behind a busy thread. Never destroyed: parked threads may outlive the
// statics.
struct Pool {
    std::mutex mutex;
    // Most recently parked last, so that warm threads are reused first and
    // the rest time out.
    std::vector<Worker*> parked;
};

Pool& pool() {
    static Pool* const shared = [] {
        // A forked child has none of the parent's threads: it starts its own.
        ::pthread_atfork([] { pool().mutex.lock(); }, [] { pool().mutex.unlock(); },
                         [] {
                             pool().parked.clear();
                             pool().mutex.unlock();
                         });
        return new Pool;
    }();
    return *shared;
}

void pooledThreadMain(std::unique_ptr<PooledWork> first) {
    Pool& shared = pool();
    Worker self;
    self.work = std::move(first);
    for (;;) {
        // Off the parked list, the slot is this thread's alone.
        std::unique_ptr<PooledWork> work = std::move(self.work);
        self.handed.store(false, std::memory_order_relaxed);
        work->run();
        // Parked before the group hears of the end, so that a group adding
        // its next task right after collecting this one finds the thread.
        // Work may change the thread's priority: it parks under its own.
        self.niceValue = currentNiceValue();
        {
            const std::lock_guard lock(shared.mutex);
            shared.parked.push_back(&self);
        }
        work->handOver();
        work.reset();
        // A group that collects this task often adds its next one at once:
        // taken without the pool's mutex, which the adding thread may still
        // hold.
        if (spinUntil(self.handed)) continue;
        std::unique_lock lock(shared.mutex);
        if (!self.wake.wait_for(lock, parkedLifetime, [&] { return self.handed.load(std::memory_order_relaxed); })) {
            std::erase(shared.parked, &self);
            return;
        }
    }
}

}  // namespace

void startPooled(std::unique_ptr<PooledWork> work) {
    Pool& shared = pool();
    const int ours = currentNiceValue();
    {
        std::lock_guard lock(shared.mutex);
        const auto found = std::find_if(shared.parked.rbegin(), shared.parked.rend(),
                                        [&](const Worker* worker) { return worker->niceValue == ours; });
        if (found != shared.parked.rend()) {
            Worker* worker = *found;
            shared.parked.erase(std::next(found).base());
            // Handed over and woken under the mutex: the slot lives until
            // its thread has taken itself off the list, under the mutex.
            worker->work = std::move(work);
            worker->handed.store(true, std::memory_order_release);
            worker->wake.notify_one();
            return;
        }
    }
    // A new thread starts at the calling thread's priority.
    std::thread(pooledThreadMain, std::move(work)).detach();
}

bool spinUntil(const std::atomic<bool>& ready) {
    if (ready.load(std::memory_order_acquire)) return true;
    if (!mayRunOnSeveralProcessors()) return false;
    const auto deadline = std::chrono::steady_clock::now() + spinLimit;
    do {
        for (int poll = 0; poll < 32; ++poll) {
            cpuRelax();
            if (ready.load(std::memory_order_acquire)) return true;
        }
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

std::size_t parkedThreads() {
    Pool& shared = pool();
    std::lock_guard lock(shared.mutex);
    return shared.parked.size();
}

}  // namespace platform::taskgroup
