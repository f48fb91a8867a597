/*
 * Four threads each add 10000 to one counter through withLock, so the total of 40000 holds only if
 * no two sections overlap; withLock also hands back the section's value.
 */
#include "Platform/Dispatch/UnfairLock.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

TEST(UnfairLock, SerialisesCriticalSectionsAndReturnsTheirValue) {
    platform::UnfairLock lock;
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) {
                lock.withLock([&] { ++counter; });
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(lock.withLock([&] { return counter; }), 40000);

    // While the guard holds the lock, try_lock from the same thread fails, so the holder cannot
    // take it a second time.
    std::lock_guard guard(lock);
    EXPECT_FALSE(lock.try_lock());
}
