#pragma once

namespace platform {

// Tells the processor that the caller is polling for another thread's
// write: fewer wasted cycles and no memory-order flush when the write
// lands, and the cycles go to a sibling hardware thread meanwhile.
inline void cpuRelax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield" ::: "memory");
#endif
}

}  // namespace platform
