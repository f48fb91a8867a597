#pragma once

namespace korvane {

/// How the command server starts meeting detection.
class DetectionControl {
public:
    virtual ~DetectionControl() = default;

    /// Starts detection if it is not running and has the current state
    /// announced; returns at once. Called on the main thread.
    virtual void start() = 0;
};

}  // namespace korvane
