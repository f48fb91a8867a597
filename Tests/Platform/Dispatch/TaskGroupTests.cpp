#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "Platform/Dispatch/TaskGroup.hpp"

namespace platform {
namespace {

using namespace std::chrono_literals;

// Lets a test release tasks one by one.
class Gate {
public:
    void open(int value) {
        std::lock_guard lock(mutex_);
        opened_ = value;
        changed_.notify_all();
    }
    // False when the gate did not open for `value` within the time.
    bool waitFor(int value, std::stop_token stop = {}) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, stop, 10s, [&] { return opened_ == value; });
    }

private:
    std::mutex mutex_;
    std::condition_variable_any changed_;
    int opened_ = -1;
};

TEST(TaskGroup, CollectsResultsInFinishingOrder) {
    Gate gate;
    TaskGroup<int> group;
    for (int task = 0; task < 3; ++task) {
        group.addTask([&gate, task](std::stop_token) {
            EXPECT_TRUE(gate.waitFor(task));
            return task * 10;
        });
    }
    EXPECT_EQ(group.inFlight(), 3u);
    gate.open(2);
    EXPECT_EQ(group.next(), 20);
    gate.open(0);
    EXPECT_EQ(group.next(), 0);
    gate.open(1);
    EXPECT_EQ(group.next(), 10);
    EXPECT_EQ(group.inFlight(), 0u);
    EXPECT_EQ(group.next(), std::nullopt);
}

TEST(TaskGroup, RethrowsAnErrorWhereItIsCollectedAndCancelsTheRestOnLeaving) {
    std::atomic<int> stopped = 0;
    {
        TaskGroup<int> group;
        group.addTask([](std::stop_token) -> int { throw std::runtime_error("window failed"); });
        for (int task = 0; task < 2; ++task) {
            group.addTask([&stopped](std::stop_token stop) {
                Gate never;
                EXPECT_FALSE(never.waitFor(0, stop));
                ++stopped;
                return 1;
            });
        }
        EXPECT_THROW(
            {
                try {
                    group.next();
                } catch (const std::runtime_error& error) {
                    EXPECT_STREQ(error.what(), "window failed");
                    throw;
                }
            },
            std::runtime_error);
    }
    // Both were asked to stop and had ended when the group went away.
    EXPECT_EQ(stopped, 2);
}

TEST(TaskGroup, TheCallersStopReachesEveryTask) {
    std::stop_source caller;
    TaskGroup<bool> group(caller.get_token());
    group.addTask([](std::stop_token stop) {
        Gate never;
        return !never.waitFor(0, stop) && stop.stop_requested();
    });
    caller.request_stop();
    EXPECT_EQ(group.next(), true);
    EXPECT_TRUE(group.isCancelled());
    // A task added after the stop starts stopped.
    group.addTask([](std::stop_token stop) { return stop.stop_requested(); });
    EXPECT_EQ(group.next(), true);
}

}  // namespace
}  // namespace platform
