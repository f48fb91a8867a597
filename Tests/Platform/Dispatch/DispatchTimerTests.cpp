/*
 * Exercises DispatchTimer, a repeating handler on a DispatchQueue. It first fires one interval
 * after start() and stays stopped once cancelled, even if start() is called again. It can cancel
 * itself from inside the handler, and on the main queue it fires only while MainLoop runs.
 * Intervals that are not positive are refused. Tests finish with an empty sync so the handler's
 * last run is over before its results are read.
 */
#include "Platform/Dispatch/DispatchTimer.hpp"

#include "Platform/Dispatch/DispatchQueue.hpp"
#include "Platform/Dispatch/MainLoop.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

using namespace std::chrono_literals;
using platform::DispatchQueue;
using platform::DispatchTimer;
using platform::MainLoop;
using Clock = std::chrono::steady_clock;

TEST(DispatchTimer, FirstFireComesOneIntervalAfterStartThenRepeats) {
    DispatchQueue queue("test.timer");
    std::atomic<int> fires{0};
    std::promise<Clock::duration> third;
    auto start = Clock::now();
    Clock::duration first{};
    DispatchTimer timer(queue, 20ms, [&] {
        int n = ++fires;
        if (n == 1) {
            first = Clock::now() - start;
        } else if (n == 3) {
            third.set_value(Clock::now() - start);
        }
    });
    // 30 ms is longer than the interval, so any fire here would mean the timer ran without
    // start().
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(fires.load(), 0) << "a timer must not fire before start()";
    // Reset so both durations count from start() rather than from construction.
    start = Clock::now();
    timer.start();
    auto future = third.get_future();
    ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
    auto thirdAt = future.get();
    timer.cancel();
    queue.sync([] {});
    EXPECT_GE(first, 20ms);
    // Three intervals of 20 ms put the third fire at no less than 60 ms.
    EXPECT_GE(thirdAt, 60ms);
}

TEST(DispatchTimer, NoFireAfterCancel) {
    DispatchQueue queue("test.cancel");
    std::atomic<int> fires{0};
    DispatchTimer timer(queue, 5ms, [&] { ++fires; });
    timer.start();
    while (fires.load() < 2) {
        std::this_thread::sleep_for(1ms);
    }
    // Cancelling on the queue means no handler is mid-run, so the count taken next cannot grow.
    queue.sync([&] { timer.cancel(); });
    int atCancel = fires.load();
    std::this_thread::sleep_for(30ms);
    queue.sync([] {});
    EXPECT_EQ(fires.load(), atCancel);
    EXPECT_TRUE(timer.isCancelled());

    // Cancelled before the first fire: never fires, and start() does not revive it.
    DispatchTimer early(queue, 5ms, [&] { fires += 100; });
    early.start();
    early.cancel();
    // A fire after this restart would add 100 to fires and break the equality below.
    early.start();
    std::this_thread::sleep_for(20ms);
    queue.sync([] {});
    EXPECT_EQ(fires.load(), atCancel);
}

TEST(DispatchTimer, CancelFromInsideTheHandlerStopsIt) {
    DispatchQueue queue("test.selfcancel");
    std::atomic<int> fires{0};
    std::unique_ptr<DispatchTimer> timer;
    timer = std::make_unique<DispatchTimer>(queue, 2ms, [&] {
        if (++fires == 3) {
            timer->cancel();
        }
    });
    timer->start();
    while (!timer->isCancelled()) {
        std::this_thread::sleep_for(1ms);
    }
    // 20 ms is ten intervals, room for any fire that cancel failed to stop.
    std::this_thread::sleep_for(20ms);
    queue.sync([] {});
    EXPECT_EQ(fires.load(), 3);
}

TEST(DispatchTimer, MainQueueTimerFiresThroughTheMainLoop) {
    std::thread::id firedOn;
    int fires = 0;
    DispatchTimer timer(DispatchQueue::main(), 5ms, [&] {
        firedOn = std::this_thread::get_id();
        if (++fires == 2) {
            MainLoop::stop();
        }
    });
    timer.start();
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(fires, 0) << "main-queue timers fire only while the loop runs";
    // Returns when the handler calls stop on the second fire.
    MainLoop::runFor(5s);
    timer.cancel();
    // Let the already scheduled fire come due: it must do nothing.
    MainLoop::runFor(20ms);
    EXPECT_EQ(fires, 2);
    EXPECT_EQ(firedOn, std::this_thread::get_id());
}

TEST(DispatchTimer, RejectsANonPositiveInterval) {
    DispatchQueue queue("test.bad");
    EXPECT_THROW(DispatchTimer(queue, 0ns, [] {}), std::invalid_argument);
    EXPECT_THROW(DispatchTimer(queue, -1ms, [] {}), std::invalid_argument);
}
