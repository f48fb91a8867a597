#pragma once

#include <cstddef>

namespace platform {

// The processors this process may run on (its affinity, not every one the
// machine has), at least 1: threads beyond them only take turns on the same
// cores.
std::size_t usableProcessorCount() noexcept;

}  // namespace platform
