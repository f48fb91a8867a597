/*
 * Counts the processors in the calling thread's affinity mask, and falls back to the hardware
 * thread count when that query fails.
 */
#include "Platform/System/Processors.hpp"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace platform {

std::size_t usableProcessorCount() noexcept {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0)
        return static_cast<std::size_t>(std::max(1, CPU_COUNT(&allowed)));
    // hardware_concurrency may return 0, so max raises the result to 1.
    return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace platform
