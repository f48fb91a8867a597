#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "KorvaneAudioKit/Capture/AudioFrame.hpp"
#include "KorvaneAudioKit/Capture/CaptureNotice.hpp"
#include "KorvaneAudioKit/Capture/LaneConverter.hpp"
#include "KorvaneAudioKit/Capture/SilenceMeter.hpp"
#include "KorvaneAudioKit/CaptureController/RunStart.hpp"
#include "KorvaneAudioKit/CoreAudio/DeviceLayout.hpp"
#include "KorvaneAudioKit/Session/Manifest.hpp"
#include "Platform/Dispatch/UnfairLock.hpp"
#include "Platform/HAL/CoreAudioTypes.hpp"

namespace korvane {

class SessionFiles;

// The audio path of one capture session, kept across pauses and device
// rebuilds. Each device callback is split into the two lanes, downmixed to
// mono, metered for digital silence, converted to 16 kHz Int16, written at
// the lane's aligned position and cut into frames for descriptor 3.
//
// The session's audio comes in runs (one per device start). A run's first
// callback anchors it: its origin is the lane index its audio lands at. Every
// later block of the run lands at the origin plus what the lane has produced
// in the run, so clock jitter between callbacks never moves samples, and the
// lanes stay aligned because both count from the same origin.
//
// Every operation runs on the capture queue, except lastCallback(), which
// the watchdog reads from the main thread.
class ActiveCapture {
public:
    using Send = std::function<void(std::vector<AudioFrame>)>;
    using Notify = std::function<void(const CaptureNotice&)>;
    using Log = std::function<void(const std::string&)>;

    ActiveCapture(SessionID sessionId, std::unique_ptr<SessionFiles> files, Send send, Notify notify, Log log);
    ~ActiveCapture();

    ActiveCapture(const ActiveCapture&) = delete;
    ActiveCapture& operator=(const ActiveCapture&) = delete;

    // Prepares a run on the device's layout. Throws the converter's
    // CaptureError.
    void beginRun(const DeviceLayout& layout, RunStart start);
    // One device callback.
    void io(const platform::hal::AudioBufferList& buffers, const platform::hal::AudioTimeStamp& time);
    // Ends the run and its manifest segment.
    void endRun(Manifest::SegmentEnd by);
    // Ends the session's files.
    void stop(StopReason reason);

    const SessionID& sessionId() const { return sessionId_; }
    SessionFiles& files() { return *files_; }
    const SessionFiles& files() const { return *files_; }
    const std::optional<RunAnchor>& lastAnchor() const { return lastAnchor_; }
    // Host seconds of the latest callback or run start; any thread.
    double lastCallback() const;

    // The mean over every channel of the buffers in `range` (clamped to the
    // list), written to `mix`, and whether every sample read was exactly 0.
    static bool downmix(const platform::hal::AudioBufferList& buffers, const BufferRange& range,
                        std::vector<float>& mix);

    // The audio host clock in seconds.
    static double hostSeconds(std::uint64_t hostTime);
    static double hostSecondsNow();

private:
    static std::size_t slot(Lane lane) { return static_cast<std::size_t>(lane); }

    RunAnchor beginAnchor(double hostSeconds, const DeviceLayout& layout);
    void laneStatus(Lane lane, LaneHealth status);
    void setLastCallback(double seconds);
    void logWriteFailure(const std::exception_ptr& failure);
    void logWriteFailure(const std::exception& error);
    void sendFrames(std::vector<AudioFrame> frames);

    SessionID sessionId_;
    std::unique_ptr<SessionFiles> files_;
    Send send_;
    Notify notify_;
    Log log_;

    mutable platform::UnfairLock lock_;
    double lastCallback_ = 0;  // guarded by lock_

    std::optional<DeviceLayout> layout_;
    std::array<std::optional<LaneConverter>, 2> converters_;
    std::array<std::optional<SilenceMeter>, 2> meters_;
    RunStart start_ = RunStart::first();
    std::optional<RunAnchor> anchor_;
    std::optional<RunAnchor> lastAnchor_;
    std::array<std::uint64_t, 2> produced_{};

    std::vector<float> mix_;  // reused by every callback
};

}  // namespace korvane
