#include "Platform/Dispatch/TaskGroup.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

namespace platform::taskgroup {

namespace {

// How long a thread stays parked without work before it ends.
constexpr std::chrono::seconds parkedLifetime{10};

int currentNiceValue() { return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())); }

// A pool thread's slot: where work is handed to it while it is parked.
struct Worker {
    std::condition_variable wake;
    std::unique_ptr<PooledWork> work;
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
    static Pool* const shared = new Pool;
    return *shared;
}

void pooledThreadMain(std::unique_ptr<PooledWork> first) {
    Pool& shared = pool();
    Worker self;
    self.work = std::move(first);
    std::unique_lock lock(shared.mutex);
    for (;;) {
        std::unique_ptr<PooledWork> work = std::move(self.work);
        lock.unlock();
        work->run();
        // Parked before the group hears of the end, so that a group adding
        // its next task right after collecting this one finds the thread.
        // Work may change the thread's priority: it parks under its own.
        self.niceValue = currentNiceValue();
        lock.lock();
        shared.parked.push_back(&self);
        lock.unlock();
        work->handOver();
        work.reset();
        lock.lock();
        if (!self.wake.wait_for(lock, parkedLifetime, [&] { return self.work != nullptr; })) break;
    }
    std::erase(shared.parked, &self);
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
            worker->work = std::move(work);
            worker->wake.notify_one();
            return;
        }
    }
    // A new thread starts at the calling thread's priority.
    std::thread(pooledThreadMain, std::move(work)).detach();
}

std::size_t parkedThreads() {
    Pool& shared = pool();
    std::lock_guard lock(shared.mutex);
    return shared.parked.size();
}

}  // namespace platform::taskgroup
