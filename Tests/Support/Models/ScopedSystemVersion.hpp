#pragma once

#include "SonvexAudio/Core/System/OperatingSystemVersion.hpp"

namespace sonvex::testing {

// Sets the operating-system version the version rules read for the life of
// the object, then puts the previous one back.
class ScopedSystemVersion {
public:
    explicit ScopedSystemVersion(int major) : previous_(OperatingSystemVersion::setCurrent({major, 0, 0})) {}
    ~ScopedSystemVersion() { OperatingSystemVersion::setCurrent(previous_); }
    ScopedSystemVersion(const ScopedSystemVersion&) = delete;
    ScopedSystemVersion& operator=(const ScopedSystemVersion&) = delete;

private:
    OperatingSystemVersion previous_;
};

}  // namespace sonvex::testing
