/*
 * Exercises DispatchQueue as a serial queue. Async blocks run one at a time in submission order.
 * Sync blocks run on the queue's own thread after earlier work and return a value or rethrow an
 * exception, and a sync made from inside the queue runs inline. asyncAfter orders blocks by
 * deadline, and destruction runs queued work but drops delayed work not yet due. Tests read the
 * blocks' plain shared state only after the destructor or a sync has waited for the queue.
 */
#include "Platform/Dispatch/DispatchQueue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using platform::DispatchQueue;

TEST(DispatchQueue, RunsAsyncWorkSeriallyInSubmissionOrder) {
    std::vector<int> order;
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    {
        DispatchQueue queue("test.serial");
        for (int i = 0; i < 1000; ++i) {
            // running goes above zero on entry only if another block is still inside, and order is
            // an unsynchronized vector, so any overlap shows as a flag or a lost entry.
            queue.async([&, i] {
                if (running.fetch_add(1) != 0) {
                    overlapped = true;
                }
                order.push_back(i);
                running.fetch_sub(1);
            });
        }
    }  // the destructor finishes queued work
    ASSERT_EQ(order.size(), 1000u);
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(order[i], i);
    }
    EXPECT_FALSE(overlapped);
}

TEST(DispatchQueue, SyncRunsOnTheQueueAfterEarlierWorkAndReturnsItsValue) {
    DispatchQueue queue("test.sync");
    std::vector<int> order;
    // The 5 ms sleep keeps this block busy when sync arrives, so sync must wait behind it rather
    // than run at once.
    queue.async([&] {
        std::this_thread::sleep_for(5ms);
        order.push_back(1);
    });
    std::thread::id ranOn;
    int value = queue.sync([&] {
        order.push_back(2);
        ranOn = std::this_thread::get_id();
        EXPECT_TRUE(queue.isCurrent());
        return 42;
    });
    EXPECT_EQ(value, 42);
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_NE(ranOn, std::this_thread::get_id());
    EXPECT_FALSE(queue.isCurrent());
}

TEST(DispatchQueue, SyncFromTheQueueItselfRunsInline) {
    DispatchQueue queue("test.reentrant");
    std::promise<std::vector<int>> result;
    queue.async([&] {
        std::vector<int> order;
        order.push_back(1);
        // Waiting for the queue from its own thread could never finish, so this sync must run
        // inline, giving 1, 2, 3.
        queue.sync([&] { order.push_back(2); });
        order.push_back(3);
        result.set_value(order);
    });
    auto future = result.get_future();
    ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(future.get(), (std::vector<int>{1, 2, 3}));
}

TEST(DispatchQueue, SyncPassesExceptionsToTheCallerAndKeepsWorking) {
    DispatchQueue queue("test.throws");
    EXPECT_THROW(queue.sync([] { throw std::runtime_error("boom"); }), std::runtime_error);
    EXPECT_EQ(queue.sync([] { return 7; }), 7);
}

TEST(DispatchQueue, AsyncAfterWaitsForTheDelayAndOrdersByDeadline) {
    DispatchQueue queue("test.after");
    std::vector<int> order;
    std::promise<void> done;
    auto start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration firstAt{};
    // Submitted first with the later deadline; the wide gap keeps the order
    // of deadlines even on a loaded machine.
    queue.asyncAfter(200ms, [&] {
        order.push_back(2);
        done.set_value();
    });
    queue.asyncAfter(20ms, [&] {
        firstAt = std::chrono::steady_clock::now() - start;
        order.push_back(1);
    });
    queue.async([&] { order.push_back(0); });
    ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
    // This empty sync waits for the last block to return before the test thread reads order.
    queue.sync([] {});
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    EXPECT_GE(firstAt, 20ms);
}

TEST(DispatchQueue, DestructorDropsDelayedWorkThatIsNotDue) {
    std::atomic<bool> ran{false};
    auto start = std::chrono::steady_clock::now();
    {
        DispatchQueue queue("test.drop");
        // The hour never passes; the time check below also shows the destructor did not wait for
        // it.
        queue.asyncAfter(1h, [&] { ran = true; });
    }
    EXPECT_FALSE(ran);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1min);
}

TEST(DispatchQueue, WorkSubmittedFromOtherThreadsAllRuns) {
    std::atomic<int> count{0};
    {
        DispatchQueue queue("test.many");
        std::vector<std::thread> producers;
        // Four producers of 250 blocks each give 1000, and the destructor runs all of them before
        // count is read.
        for (int t = 0; t < 4; ++t) {
            producers.emplace_back([&] {
                for (int i = 0; i < 250; ++i) {
                    queue.async([&] { count.fetch_add(1); });
                }
            });
        }
        for (auto& producer : producers) {
            producer.join();
        }
    }
    EXPECT_EQ(count.load(), 1000);
}
