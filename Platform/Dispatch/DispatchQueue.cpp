#include "Platform/Dispatch/DispatchQueue.hpp"

#include "Platform/Dispatch/DispatchQueueImpl.hpp"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <exception>
#include <stdexcept>

namespace platform {

namespace {

// Linux keeps the process id as the thread id of the initial thread.
bool isInitialThread() { return ::gettid() == ::getpid(); }

int niceValue(QoS qos) {
    switch (qos) {
        case QoS::utility:
            return 5;
        case QoS::background:
            return 10;
        default:
            return 0;
    }
}

// Thread names are limited to 15 bytes; the last component of a reverse-DNS
// label ("com.omrek.korvane.capture" -> "capture") is what tells queues apart.
std::string threadName(const std::string& label) {
    auto dot = label.rfind('.');
    std::string name = (dot == std::string::npos || dot + 1 == label.size()) ? label : label.substr(dot + 1);
    if (name.size() > 15) {
        name.resize(15);
    }
    return name;
}

void workerMain(const std::shared_ptr<DispatchQueue::Impl>& impl) {
    currentQueueImpl() = impl.get();
    if (int nice = niceValue(impl->qos); nice != 0) {
        ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), nice);
    }

    std::unique_lock lock(impl->mutex);
    for (;;) {
        impl->promoteDue(DispatchQueue::Impl::Clock::now());
        if (!impl->ready.empty()) {
            auto work = std::move(impl->ready.front());
            impl->ready.pop_front();
            lock.unlock();
            work();
            // Captured state is released outside the lock: its destructors
            // may submit more work.
            work = nullptr;
            lock.lock();
            continue;
        }
        if (impl->stopping) {
            break;
        }
        if (impl->delayed.empty()) {
            impl->wake.wait(lock);
        } else {
            impl->wake.wait_until(lock, impl->delayed.begin()->first);
        }
    }
    auto dropped = std::move(impl->delayed);
    impl->delayed.clear();
    lock.unlock();
    dropped.clear();
    currentQueueImpl() = nullptr;
}

}  // namespace

DispatchQueue::Impl*& currentQueueImpl() {
    thread_local DispatchQueue::Impl* current = nullptr;
    return current;
}

DispatchQueue::DispatchQueue(std::string label, QoS qos) : impl_(std::make_shared<Impl>(std::move(label), qos, false)) {
    impl_->worker = std::thread([impl = impl_] { workerMain(impl); });
    ::pthread_setname_np(impl_->worker.native_handle(), threadName(impl_->label).c_str());
}

DispatchQueue::DispatchQueue(MainTag) : impl_(std::make_shared<Impl>("main", QoS::userInteractive, true)) {}

DispatchQueue::~DispatchQueue() {
    if (impl_->isMain) {
        return;
    }
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stopping = true;
    }
    impl_->wake.notify_all();
    if (impl_->worker.get_id() == std::this_thread::get_id()) {
        // Destroyed by its own work: the worker holds the shared state and
        // finishes the remaining items on its own.
        impl_->worker.detach();
    } else {
        impl_->worker.join();
    }
}

DispatchQueue& DispatchQueue::main() {
    // Never destroyed: work may still be posted to it while statics unwind.
    static DispatchQueue* const queue = new DispatchQueue(MainTag{});
    return *queue;
}

void DispatchQueue::async(std::function<void()> work) {
    if (!work) {
        throw std::invalid_argument("DispatchQueue::async: empty work item");
    }
    impl_->enqueue(std::move(work));
}

void DispatchQueue::sync(const std::function<void()>& work) { runSync(work); }

void DispatchQueue::runSync(const std::function<void()>& work) {
    if (!work) {
        throw std::invalid_argument("DispatchQueue::sync: empty work item");
    }
    if (isCurrent()) {
        work();
        return;
    }

    std::mutex doneMutex;
    std::condition_variable doneSignal;
    bool done = false;
    std::exception_ptr failure;
    impl_->enqueue([&] {
        try {
            work();
        } catch (...) {
            failure = std::current_exception();
        }
        std::lock_guard lock(doneMutex);
        done = true;
        doneSignal.notify_all();
    });
    std::unique_lock lock(doneMutex);
    doneSignal.wait(lock, [&] { return done; });
    if (failure) {
        std::rethrow_exception(failure);
    }
}

void DispatchQueue::asyncAfter(std::chrono::nanoseconds delay, std::function<void()> work) {
    if (!work) {
        throw std::invalid_argument("DispatchQueue::asyncAfter: empty work item");
    }
    if (delay < std::chrono::nanoseconds::zero()) {
        delay = std::chrono::nanoseconds::zero();
    }
    auto deadline = Impl::Clock::now() + delay;
    {
        std::lock_guard lock(impl_->mutex);
        impl_->delayed.emplace(deadline, std::move(work));
    }
    impl_->wake.notify_all();
}

bool DispatchQueue::isCurrent() const {
    if (currentQueueImpl() == impl_.get()) {
        return true;
    }
    if (!impl_->isMain) {
        return false;
    }
    // Outside any loop the process's initial thread counts as the main
    // queue's thread, so set-up code may call main().sync(...) inline.
    std::lock_guard lock(impl_->mutex);
    if (impl_->runner != std::thread::id{}) {
        return impl_->runner == std::this_thread::get_id();
    }
    return isInitialThread();
}

const std::string& DispatchQueue::label() const { return impl_->label; }

QoS DispatchQueue::qos() const { return impl_->qos; }

}  // namespace platform
