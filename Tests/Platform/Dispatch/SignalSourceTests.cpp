#include "Platform/Dispatch/SignalSource.hpp"

#include "Platform/Dispatch/DispatchQueue.hpp"
#include "Platform/Dispatch/MainLoop.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace std::chrono_literals;
using platform::DispatchQueue;
using platform::MainLoop;
using platform::SignalSource;

namespace {

// Block the test signals before main() starts any thread, so that every
// thread of this program inherits the mask and the process-directed signal
// can only be taken through the signalfd.
const bool signalsBlocked = [] {
    SignalSource::block(SIGTERM);
    SignalSource::block(SIGUSR1);
    return true;
}();

}  // namespace

TEST(SignalSource, SigtermIsDeliveredOnTheMainLoop) {
    ASSERT_TRUE(signalsBlocked);
    std::thread::id handledOn;
    int handled = 0;
    SignalSource source(SIGTERM, DispatchQueue::main(), [&] {
        handledOn = std::this_thread::get_id();
        ++handled;
        MainLoop::stop();
    });
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    MainLoop::runFor(10s);
    EXPECT_EQ(handled, 1);
    EXPECT_EQ(handledOn, std::this_thread::get_id());
}

TEST(SignalSource, NothingIsDeliveredAfterCancel) {
    ASSERT_TRUE(signalsBlocked);
    DispatchQueue queue("test.signals");
    std::atomic<int> handled{0};
    SignalSource source(SIGUSR1, queue, [&] { ++handled; });
    ASSERT_EQ(::kill(::getpid(), SIGUSR1), 0);
    for (int i = 0; i < 1000 && handled.load() == 0; ++i) {
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(handled.load(), 1);

    source.cancel();
    ASSERT_EQ(::kill(::getpid(), SIGUSR1), 0);
    std::this_thread::sleep_for(20ms);
    queue.sync([] {});
    EXPECT_EQ(handled.load(), 1);

    // The signal stays blocked and pending; clear it so it cannot leak.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    timespec zero{0, 0};
    sigtimedwait(&set, nullptr, &zero);
}
