#pragma once

#include <string>

namespace korvane::bench {

/// A field of /proc/self/status in MB ("VmRSS", "VmHWM"), 0 when unreadable.
/// "VmHWM" is the peak of this process alone: unlike getrusage's ru_maxrss,
/// it does not carry over the peak of the parent that forked it.
double statusMegabytes(const std::string& field);

/// Starts the peak resident size ("VmHWM") over from the current one; false
/// when the system does not allow it.
bool resetPeakResidentSize();

}  // namespace korvane::bench
