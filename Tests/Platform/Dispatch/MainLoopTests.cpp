/*
 * Exercises MainLoop and the main DispatchQueue. Main-queue work waits until the loop runs through
 * drain, run or runFor, and then runs on the thread running the loop. That thread counts as the
 * main queue, so sync from it runs inline. stop ends a running loop, and a stop made before the
 * loop starts is kept for the next run.
 */
#include "Platform/Dispatch/DispatchQueue.hpp"
#include "Platform/Dispatch/MainLoop.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using platform::DispatchQueue;
using platform::MainLoop;

TEST(MainLoop, MainQueueWorkRunsOnlyWhenTheLoopRuns) {
    // Clears main-queue work left by earlier tests so the counts below start from zero.
    MainLoop::drain();
    std::vector<int> order;
    DispatchQueue::main().async([&] { order.push_back(1); });
    DispatchQueue::main().async([&] {
        order.push_back(2);
        // Work posted by work also runs in the same drain.
        DispatchQueue::main().async([&] { order.push_back(3); });
    });
    EXPECT_TRUE(order.empty());
    // drain also counts the block posted during the drain, giving 3; a second drain finds nothing.
    EXPECT_EQ(MainLoop::drain(), 3u);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(MainLoop::drain(), 0u);
}

TEST(MainLoop, SyncOnTheMainQueueFromTheMainThreadRunsInline) {
    EXPECT_TRUE(DispatchQueue::main().isCurrent());
    int value = DispatchQueue::main().sync([] { return 5; });
    EXPECT_EQ(value, 5);

    DispatchQueue other("test.other");
    EXPECT_FALSE(other.sync([] { return DispatchQueue::main().isCurrent(); }));
}

TEST(MainLoop, MainLoopWorkCanEnterASerialQueueSynchronously) {
    DispatchQueue capture("test.capture", platform::QoS::userInteractive);
    std::vector<std::string> trace;
    std::thread::id captureThread;
    DispatchQueue::main().async([&] {
        trace.push_back("main-before");
        // The capture queue runs this block on its own thread while the main thread waits in sync.
        capture.sync([&] {
            captureThread = std::this_thread::get_id();
            trace.push_back("capture");
        });
        trace.push_back("main-after");
        MainLoop::stop();
    });
    MainLoop::runFor(5s);
    EXPECT_EQ(trace, (std::vector<std::string>{"main-before", "capture", "main-after"}));
    EXPECT_NE(captureThread, std::this_thread::get_id());
}

TEST(MainLoop, SyncFromAnotherThreadWaitsForTheLoop) {
    std::atomic<bool> returned{false};
    std::thread::id ranOn;
    std::thread client([&] {
        DispatchQueue::main().sync([&] { ranOn = std::this_thread::get_id(); });
        returned = true;
        DispatchQueue::main().async([] { MainLoop::stop(); });
    });
    std::this_thread::sleep_for(10ms);
    // The client is still blocked because a main-queue sync waits for the loop to run on this
    // thread.
    EXPECT_FALSE(returned);
    MainLoop::runFor(5s);
    client.join();
    EXPECT_TRUE(returned);
    EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST(MainLoop, StopEndsRunAndAnEarlyStopIsKept) {
    std::thread stopper([] {
        std::this_thread::sleep_for(10ms);
        MainLoop::stop();
    });
    MainLoop::run();
    stopper.join();

    // A stop requested before the loop starts ends the next run at once.
    MainLoop::stop();
    auto start = std::chrono::steady_clock::now();
    // The stop just above ends this run at once, well inside the 5 s bound.
    MainLoop::runFor(10s);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(MainLoop, RunForRunsDelayedMainQueueWork) {
    std::atomic<int> fired{0};
    DispatchQueue::main().asyncAfter(10ms, [&] { fired++; });
    DispatchQueue::main().asyncAfter(1h, [&] { fired += 100; });
    MainLoop::runFor(60ms);
    // Only the 10 ms block comes due within 60 ms; the one-hour block would add 100.
    EXPECT_EQ(fired.load(), 1);
}
