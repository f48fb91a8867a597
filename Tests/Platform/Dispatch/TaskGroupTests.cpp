#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "Platform/Dispatch/TaskGroup.hpp"
#include "Tests/Support/Process/ThreadChecker.hpp"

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

// How many tasks the running thread has run.
int taskRunsOnThisThread() {
    thread_local int runs = 0;
    return ++runs;
}

int niceValueOfThisThread() { return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())); }

TEST(TaskGroup, ReusesTheThreadOfACollectedTaskWithItsCapturesGone) {
    const auto capture = std::make_shared<int>(0);
    std::thread::id firstThread;
    // A parked thread may have run tasks of earlier tests (or repeats).
    int firstRuns = 0;
    {
        TaskGroup<std::pair<std::thread::id, int>> group;
        group.addTask(
            [capture](std::stop_token) { return std::pair(std::this_thread::get_id(), taskRunsOnThisThread()); });
        const auto [thread, runs] = *group.next();
        EXPECT_NE(thread, std::this_thread::get_id());
        EXPECT_GE(runs, 1);
        firstRuns = runs;
        // Collected means ended: its captures are gone and its thread parked.
        EXPECT_EQ(capture.use_count(), 1);
        EXPECT_GE(taskgroup::parkedThreads(), 1u);
        firstThread = thread;
    }
    // The next group's task runs on that thread, which has run one before.
    TaskGroup<std::pair<std::thread::id, int>> group;
    group.addTask([](std::stop_token) { return std::pair(std::this_thread::get_id(), taskRunsOnThisThread()); });
    const auto [thread, runs] = *group.next();
    EXPECT_EQ(thread, firstThread);
    EXPECT_EQ(runs, firstRuns + 1);
}

TEST(TaskGroup, TasksRunAtTheAddingThreadsPriority) {
    const int ours = niceValueOfThisThread();
    if (ours >= 19) GTEST_SKIP() << "already at the lowest priority";
    // A lowered thread's task, then ours, which must not land on the
    // lowered thread it left parked.
    std::thread lowered([ours] {
        ASSERT_EQ(::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), ours + 1), 0);
        TaskGroup<int> group;
        group.addTask([](std::stop_token) { return niceValueOfThisThread(); });
        EXPECT_EQ(group.next(), ours + 1);
    });
    lowered.join();
    TaskGroup<int> group;
    group.addTask([](std::stop_token) { return niceValueOfThisThread(); });
    EXPECT_EQ(group.next(), ours);
}

TEST(TaskGroup, AForkedChildRunsItsTasksOnThreadsOfItsOwn) {
    if (testsupport::threadsAreChecked) GTEST_SKIP() << "the thread checker cannot follow threads started after a fork";
    {
        TaskGroup<int> group;
        group.addTask([](std::stop_token) { return 1; });
        EXPECT_EQ(group.next(), 1);
    }
    ASSERT_GE(taskgroup::parkedThreads(), 1u);  // the parent's, gone in the child
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        ::alarm(20);
        TaskGroup<int> group;
        group.addTask([](std::stop_token) { return 7; });
        ::_exit(group.next() == 7 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(TaskGroup, ManyTasksAtOnceEachFinishOnceWhileWaitingOnOneAnother) {
    // Every task waits for all of them to have started: the pool grows
    // instead of queueing work behind busy threads.
    constexpr int tasks = 24;
    std::mutex mutex;
    std::condition_variable_any started;
    int count = 0;
    std::atomic<int> sum = 0;
    for (int round = 0; round < 3; ++round) {
        count = 0;
        TaskGroup<int> group;
        for (int task = 0; task < tasks; ++task) {
            group.addTask([&, task](std::stop_token stop) {
                std::unique_lock lock(mutex);
                ++count;
                started.notify_all();
                EXPECT_TRUE(started.wait_for(lock, stop, 10s, [&] { return count == tasks; }));
                return task;
            });
        }
        int collected = 0;
        while (const auto result = group.next()) {
            sum += *result;
            ++collected;
        }
        EXPECT_EQ(collected, tasks);
    }
    EXPECT_EQ(sum, 3 * tasks * (tasks - 1) / 2);
}

}  // namespace
}  // namespace platform
