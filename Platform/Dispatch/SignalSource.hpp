#pragma once

#include <functional>
#include <memory>

namespace platform {

class DispatchQueue;

// Delivers a signal as a handler call on a queue, in the manner of a dispatch
// signal source. The constructor blocks the signal in the calling thread with
// pthread_sigmask and reads it through a signalfd on a thread of its own; a
// signal that arrives several times before the handler runs may be delivered
// once.
//
// A process-directed signal goes to any thread that does not block it, so the
// signal must be blocked in every thread: create the source on the main thread
// before any other thread starts (threads inherit the mask), or call
// SignalSource::block() that early and create the source later. The signal
// stays blocked after the source is cancelled.
class SignalSource {
public:
    // Throws std::system_error when the signalfd or the reader cannot be set up.
    SignalSource(int signal, DispatchQueue& queue, std::function<void()> handler);
    ~SignalSource();

    SignalSource(const SignalSource&) = delete;
    SignalSource& operator=(const SignalSource&) = delete;

    // Stops delivery: once it returns, no new handler call starts. Safe from
    // inside the handler.
    void cancel();

    // Blocks `signal` in the calling thread (and so in threads it creates
    // afterwards).
    static void block(int signal);

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace platform
