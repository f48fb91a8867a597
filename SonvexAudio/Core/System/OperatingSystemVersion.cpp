/*
 * Stores the one process-wide version that current, setCurrent and isAtLeast share. One mutex
 * guards it, so a read and a swap never interleave.
 */
#include "SonvexAudio/Core/System/OperatingSystemVersion.hpp"

#include <mutex>

namespace sonvex {

namespace {
// The function-local statics are created on first use, and that creation is thread-safe.
std::mutex& versionLock() {
    static std::mutex lock;
    return lock;
}
// The stored version starts at the struct's defaults until the first setCurrent.
OperatingSystemVersion& storedVersion() {
    static OperatingSystemVersion version;
    return version;
}
}  // namespace

OperatingSystemVersion OperatingSystemVersion::current() noexcept {
    const std::lock_guard guard(versionLock());
    return storedVersion();
}

OperatingSystemVersion OperatingSystemVersion::setCurrent(OperatingSystemVersion version) noexcept {
    const std::lock_guard guard(versionLock());
    // The read and the write happen under the same lock, so the caller gets exactly the value it
    // replaced.
    const OperatingSystemVersion previous = storedVersion();
    storedVersion() = version;
    return previous;
}

}  // namespace sonvex
