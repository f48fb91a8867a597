/*
 * Turns a blocked signal into handler calls on a DispatchQueue. The constructor blocks the signal,
 * opens a non-blocking signalfd and an eventfd, and starts a reader thread that polls both. Each
 * wake with pending signal records posts one async item, and a write to the eventfd from cancel()
 * ends the reader. The source, the reader and every posted item share State, so its descriptors
 * close only with the last owner. Each item checks the cancelled flag before calling the handler.
 */
#include "Platform/Dispatch/SignalSource.hpp"

#include "Platform/Dispatch/DispatchQueue.hpp"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>

namespace platform {

struct SignalSource::State {
    int signalFd = -1;
    int cancelFd = -1;
    std::atomic<bool> cancelled{false};
    std::function<void()> handler;
    std::mutex cancelMutex;
    std::thread reader;

    // Also runs when the constructor throws after the signalfd opened, since state_ is then the
    // only owner.
    ~State() {
        if (signalFd >= 0) {
            ::close(signalFd);
        }
        if (cancelFd >= 0) {
            ::close(cancelFd);
        }
    }
};

namespace {

[[noreturn]] void throwErrno(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

// Reads every pending signal record; returns true when at least one arrived.
bool drainSignals(int fd) {
    bool any = false;
    signalfd_siginfo info{};
    for (;;) {
        // The descriptor is non-blocking, so the loop ends when read fails with EAGAIN. Several
        // pending signals collapse into a single true.
        ssize_t got = ::read(fd, &info, sizeof info);
        if (got == static_cast<ssize_t>(sizeof info)) {
            any = true;
            continue;
        }
        if (got < 0 && errno == EINTR) {
            continue;
        }
        return any;
    }
}

void readerMain(const std::shared_ptr<SignalSource::State>& state, DispatchQueue& queue) {
    pollfd fds[2] = {{state->signalFd, POLLIN, 0}, {state->cancelFd, POLLIN, 0}};
    while (!state->cancelled.load()) {
        // A timeout of -1 waits with no limit; an interrupted poll is retried.
        int ready = ::poll(fds, 2, -1);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        // Any event on the cancel descriptor, an error included, ends the thread before signals
        // are looked at.
        if (fds[1].revents != 0) {
            return;
        }
        // The flag is re-read so that signals drained after cancel post nothing.
        if (fds[0].revents != 0 && drainSignals(state->signalFd) && !state->cancelled.load()) {
            queue.async([state] {
                // Checked again when the item runs, because cancel may come between posting and
                // running.
                if (!state->cancelled.load()) {
                    state->handler();
                }
            });
        }
    }
}

}  // namespace

void SignalSource::block(int signal) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    // pthread_sigmask returns the error number instead of setting errno, so rc goes straight into
    // the exception.
    if (int rc = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
        throw std::system_error(rc, std::generic_category(), "pthread_sigmask");
    }
}

SignalSource::SignalSource(int signal, DispatchQueue& queue, std::function<void()> handler)
    : state_(std::make_shared<State>()) {
    state_->handler = std::move(handler);
    block(signal);

    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    state_->signalFd = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (state_->signalFd < 0) {
        throwErrno("signalfd");
    }
    state_->cancelFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (state_->cancelFd < 0) {
        throwErrno("eventfd");
    }
    // The reader inherits the blocked mask from this thread.
    state_->reader = std::thread([state = state_, &queue] { readerMain(state, queue); });
}

SignalSource::~SignalSource() { cancel(); }

void SignalSource::cancel() {
    // cancelMutex serialises concurrent cancels so that only one of them joins the reader.
    std::lock_guard lock(state_->cancelMutex);
    state_->cancelled.store(true);
    // After an earlier cancel the thread is no longer joinable, and the call only sets the flag.
    if (!state_->reader.joinable()) {
        return;
    }
    std::uint64_t one = 1;
    // Adding 1 to the eventfd makes it readable, which wakes the poll; the write is retried when
    // interrupted.
    while (::write(state_->cancelFd, &one, sizeof one) < 0 && errno == EINTR) {}
    // On the reader thread itself a join would wait on its own thread, so the thread is detached
    // and runs on its shared copy of State.
    if (state_->reader.get_id() == std::this_thread::get_id()) {
        state_->reader.detach();
    } else {
        state_->reader.join();
    }
}

}  // namespace platform
