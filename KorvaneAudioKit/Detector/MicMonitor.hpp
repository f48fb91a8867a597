#pragma once

#include "Platform/HAL/AudioHardware.hpp"

#include <functional>
#include <map>
#include <memory>

namespace korvane {

/// Tells whether any input device of the machine is in use by some process,
/// and calls back when that may have changed: a device started or stopped
/// running somewhere, or the device list changed. Main thread only; its
/// listeners deliver on the main queue.
class MicMonitor {
public:
    explicit MicMonitor(std::function<void()> changed);
    /// Removes the listeners it registered.
    ~MicMonitor();
    MicMonitor(const MicMonitor&) = delete;
    MicMonitor& operator=(const MicMonitor&) = delete;

    /// Listens to the device list and to every input device; a second call
    /// does nothing.
    void start();

    /// True when a watched input device is running somewhere.
    bool running() const;

private:
    void watchInputs();

    std::function<void()> changed_;
    std::map<platform::hal::AudioObjectID, platform::hal::AudioObjectPropertyListenerBlock> watched_;
    platform::hal::AudioObjectPropertyListenerBlock deviceList_;
    // Listener blocks hold it weakly: a block that runs after the monitor is
    // gone does nothing.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

/// True when any device with input streams is running somewhere.
bool anyInputRunning();

}  // namespace korvane
