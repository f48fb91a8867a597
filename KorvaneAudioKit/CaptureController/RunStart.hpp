#pragma once

#include <cstdint>
#include <variant>

namespace korvane {

// Where a run of the audio path lands: the lane sample index its first
// callback's audio goes to, and the host time of that callback's buffer.
struct RunAnchor {
    std::uint64_t origin = 0;
    double hostSeconds = 0;

    bool operator==(const RunAnchor&) const = default;
};

// The kind of a run, which decides its origin on the lanes' common axis.
struct RunStart {
    // The session's first run: it starts at sample 0.
    struct First {
        bool operator==(const First&) const = default;
    };
    // After a pause, or a rebuild with no earlier anchor: at the lanes' end.
    struct Resumed {
        bool operator==(const Resumed&) const = default;
    };
    // After a rebuild while recording: where the host clock says the new
    // audio belongs, measured from the previous run's anchor, but never
    // before the lanes' end.
    struct DeviceChanged {
        RunAnchor previous;
        bool operator==(const DeviceChanged&) const = default;
    };

    using Value = std::variant<First, Resumed, DeviceChanged>;
    Value value;

    static RunStart first() { return RunStart{First{}}; }
    static RunStart resumed() { return RunStart{Resumed{}}; }
    static RunStart deviceChanged(RunAnchor previous) { return RunStart{DeviceChanged{previous}}; }

    bool isFirst() const { return std::holds_alternative<First>(value); }
    bool isResumed() const { return std::holds_alternative<Resumed>(value); }
    bool isDeviceChanged() const { return std::holds_alternative<DeviceChanged>(value); }

    // The run's origin given the lanes' end and the host time of the run's
    // first buffer.
    std::uint64_t origin(std::uint64_t lanesEnd, double hostSeconds) const;

    bool operator==(const RunStart&) const = default;
};

}  // namespace korvane
