/*
 * Checks the clock functions and makeUuidString. Monotonic time must not decrease over 1000 reads,
 * and wall time must agree with std::time within two seconds. formatLocalTimeOfDay must follow the
 * TZ variable, and generated UUIDs must be well formed and distinct.
 */
#include "Platform/System/Clock.hpp"
#include "Platform/System/Uuid.hpp"

#include "SystemTestSupport.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <set>

TEST(Clock, MonotonicNeverGoesBackAndWallClockIsMillisecondsSince1970) {
    auto previous = platform::monotonicNanoseconds();
    for (int i = 0; i < 1000; ++i) {
        auto now = platform::monotonicNanoseconds();
        ASSERT_GE(now, previous);
        previous = now;
    }
    auto seconds = static_cast<std::int64_t>(std::time(nullptr));
    auto wall = platform::wallMilliseconds();
    // Milliseconds divided by 1000 are compared with std::time seconds. The margin of 2 allows for
    // the two reads falling in different seconds.
    EXPECT_LE(std::llabs(wall / 1000 - seconds), 2);
}

TEST(Clock, FormatsTheLocalTimeOfDay) {
    ScopedEnvironment zone("TZ", "UTC");
    EXPECT_EQ(platform::formatLocalTimeOfDay(0), "00:00:00.000");
    // 14 h 3 min 7.251 s is 50400000 + 180000 + 7000 + 251 = 50587251 ms.
    EXPECT_EQ(platform::formatLocalTimeOfDay(14 * 3600000LL + 3 * 60000 + 7 * 1000 + 251), "14:03:07.251");
    // -1 ms lies just before midnight UTC, so the formatter must wrap to the previous day's last
    // millisecond instead of printing a negative time.
    EXPECT_EQ(platform::formatLocalTimeOfDay(-1), "23:59:59.999");
    // The POSIX zone CET-1 is one hour east of UTC, so time 0 reads 01:00. This guard is destroyed
    // before zone, restoring UTC and then the original TZ.
    ScopedEnvironment berlin("TZ", "CET-1");
    EXPECT_EQ(platform::formatLocalTimeOfDay(0), "01:00:00.000");
}

TEST(Uuid, IsUpperCaseVersionFourTextAndUnique) {
    // 8-4-4-4-12 upper-case hex digits, version 4, RFC 4122 variant.
    auto wellFormed = [](const std::string& text) {
        if (text.size() != 36) {
            return false;
        }
        for (std::size_t i = 0; i < text.size(); ++i) {
            bool dash = i == 8 || i == 13 || i == 18 || i == 23;
            char c = text[i];
            if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
                return false;
            }
        }
        // Position 14 holds the version digit, and position 19 the variant digit, which must be
        // one of 8, 9, A or B.
        return text[14] == '4' && std::string("89AB").find(text[19]) != std::string::npos;
    };
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        auto text = platform::makeUuidString();
        ASSERT_TRUE(wellFormed(text)) << text;
        seen.insert(text);
    }
    // 100 draws must give 100 distinct strings, since any repeat shrinks the set.
    EXPECT_EQ(seen.size(), 100u);
}
