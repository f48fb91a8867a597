/*
 * Reads the monotonic and wall clocks and formats a wall-clock instant as a local time of day.
 */
#include "Platform/System/Clock.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace platform {

std::uint64_t monotonicNanoseconds() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // Seconds and nanoseconds become one count: 2 s and 500 ns give 2000000500.
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(now.tv_nsec);
}

std::int64_t wallMilliseconds() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string formatLocalTimeOfDay(std::int64_t wallMilliseconds) {
    // Floor division, so instants before 1970 still get a millisecond in 0..999.
    std::int64_t seconds = wallMilliseconds / 1000;
    // Example: -1500 ms divides to -1 with remainder -500, adjusted to second -2 and millisecond
    // 500, which is 1.5 s before the epoch.
    std::int64_t millis = wallMilliseconds % 1000;
    if (millis < 0) {
        millis += 1000;
        seconds -= 1;
    }
    auto time = static_cast<std::time_t>(seconds);
    std::tm local{};
    ::tzset();
    ::localtime_r(&time, &local);
    // Sixteen bytes hold the twelve characters of "HH:mm:ss.SSS" plus the terminator.
    char text[16];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec,
                  static_cast<int>(millis));
    return text;
}

}  // namespace platform
