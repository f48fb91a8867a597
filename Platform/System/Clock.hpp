#pragma once

#include <cstdint>
#include <string>

namespace platform {

// Nanoseconds on a clock that never goes back, for measuring intervals. Like
// the host time of the audio system it stands still while the machine sleeps
// (CLOCK_MONOTONIC), so a suspend does not look like a stalled device.
std::uint64_t monotonicNanoseconds();

// Milliseconds since 1970-01-01 00:00:00 UTC.
std::int64_t wallMilliseconds();

// The local time of day of a wall-clock instant as "HH:mm:ss.SSS" (24-hour
// clock, the process's time zone).
std::string formatLocalTimeOfDay(std::int64_t wallMilliseconds);

}  // namespace platform
