#pragma once

#include <compare>

namespace sonvex {

// The version of the operating system the SDK believes it runs on. Rules that
// depend on the model runtime's newer operations (multi-function bundles,
// compressed encoders) read it here. Linux has no such version, so it is a
// process-wide setting that starts at 15.0.0; tests and hosts set it.
struct OperatingSystemVersion {
    int majorVersion = 15;
    int minorVersion = 0;
    int patchVersion = 0;

    auto operator<=>(const OperatingSystemVersion&) const = default;

    static OperatingSystemVersion current() noexcept;
    // Returns the version set before. Safe from any thread.
    static OperatingSystemVersion setCurrent(OperatingSystemVersion version) noexcept;
    // True when the current version is at least the given one.
    static bool isAtLeast(OperatingSystemVersion version) noexcept { return current() >= version; }
};

}  // namespace sonvex
