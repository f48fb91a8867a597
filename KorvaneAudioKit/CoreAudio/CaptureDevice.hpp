#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "KorvaneAudioKit/CoreAudio/DeviceLayout.hpp"
#include "Platform/HAL/CoreAudioTypes.hpp"

namespace platform {
class DispatchQueue;
}

namespace korvane {

// The one device a capture session records from: a private aggregate device
// made of the chosen microphone (if any) and a process tap of every other
// process's audio (if system audio was asked for), so both lanes arrive in
// one callback on one clock, the tap drift-compensated against the
// microphone.
//
// Built (exists, not running) -> start -> running -> stop -> stopped -> start
// ... -> destroy. Called from the main thread; the callback runs on the queue
// given to start().
class CaptureDevice {
public:
    using Log = std::function<void(const std::string&)>;
    using Callback =
        std::function<void(const platform::hal::AudioBufferList& buffers, const platform::hal::AudioTimeStamp& time)>;

    // Throws CaptureError with the text the host sees. `input` is the uid of
    // the microphone to record, or nothing.
    static std::unique_ptr<CaptureDevice> build(const std::optional<std::string>& input, bool systemAudio,
                                                const Log& log);

    // Registers `callback` on the first call (later calls keep the first
    // callback) and starts the device. Throws CaptureError.
    void start(platform::DispatchQueue& queue, Callback callback);
    // Stops the device; its callback stays registered. Does not wait for
    // cycles already queued.
    void stop();
    // Stops the device, unregisters the callback, destroys the aggregate
    // device and then the tap. Platform statuses are ignored. Only the first
    // call does anything; the destructor calls it too.
    void destroy();

    ~CaptureDevice();
    CaptureDevice(const CaptureDevice&) = delete;
    CaptureDevice& operator=(const CaptureDevice&) = delete;

    const DeviceLayout& layout() const { return layout_; }
    // The microphone uid the device was built for, whether or not it was found.
    const std::optional<std::string>& requested() const { return requested_; }
    platform::hal::AudioObjectID aggregate() const { return aggregate_; }
    const std::optional<platform::hal::AudioObjectID>& tap() const { return tap_; }
    bool running() const { return running_; }

private:
    CaptureDevice(DeviceLayout layout, std::optional<std::string> requested, platform::hal::AudioObjectID aggregate,
                  std::optional<platform::hal::AudioObjectID> tap);

    DeviceLayout layout_;
    std::optional<std::string> requested_;
    platform::hal::AudioObjectID aggregate_;
    std::optional<platform::hal::AudioObjectID> tap_;
    std::optional<std::uint64_t> proc_;
    bool running_ = false;
    bool destroyed_ = false;
};

}  // namespace korvane
