#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "KorvaneAudioKit/Capture/AudioFrame.hpp"
#include "KorvaneAudioKit/Capture/CaptureNotice.hpp"
#include "KorvaneAudioKit/CaptureController/CaptureHandling.hpp"

namespace korvane {

// The capture engine's single entry point. Owns at most one capture session:
// resolves the microphone, builds the capture device, creates the session
// directory, runs the audio path on the capture queue, pauses, resumes,
// rebuilds the device when the input changes or the device stops calling,
// stops on request, sleep, a lost device or a revoked microphone permission,
// finalises finished sessions on the finalize queue and reports the inputs.
//
// Lives on the main thread: construct it, call handle() and shutdown() there,
// and keep the main queue running (MainLoop). Everything it tells the world
// goes through the three callbacks.
class CaptureController final : public CaptureHandling {
public:
    // Called on the main thread.
    using Notify = std::function<void(const CaptureNotice&)>;
    // Called from any thread (the capture queue), once per audio callback
    // that produced frames, in lane order mic then system.
    using Send = std::function<void(std::vector<AudioFrame>)>;
    // One log line, called from any thread.
    using Log = std::function<void(const std::string&)>;

    // The watchdog's clock. The defaults are the production values; tests
    // shorten them.
    struct Timing {
        std::chrono::nanoseconds watchdogInterval = std::chrono::seconds(1);
        // A session without a device is stopped ("deviceLost") at the first
        // check more than this long after the first failed rebuild.
        std::chrono::nanoseconds outageLimit = std::chrono::seconds(5);
        // Callbacks silent for more than this long rebuild the device.
        std::chrono::nanoseconds stallLimit = std::chrono::seconds(2);
    };

    // Starts watching the input devices and system sleep. Sends no input
    // report yet.
    CaptureController(Notify notify, Send send, Log log);
    CaptureController(Notify notify, Send send, Log log, Timing timing);
    // Stops nothing: call shutdown() first. Waits for the capture queue and
    // the finalize queue to drain.
    ~CaptureController() override;

    CaptureController(const CaptureController&) = delete;
    CaptureController& operator=(const CaptureController&) = delete;

    void handle(const CaptureCommand& command, Reply reply) override;

    // Stops a running session as a "StopCapture" for its own id would
    // (reason "requested", "CaptureStopped" notice, log line). A finalisation
    // still running is not waited for and its reply is dropped.
    void shutdown();

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace korvane
