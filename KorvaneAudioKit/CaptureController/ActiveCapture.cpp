/*
 * Carries one session's audio through runs. beginRun resets per-run state and prepares converters
 * and meters for the lanes the layout gives buffers. io handles each device callback. endRun and
 * stop close the segment or the files and pass on any frames SessionFiles returns. A run's first
 * callback fixes anchor_, and each later block of a lane lands at anchor_.origin plus that lane's
 * produced_ count. lastCallback_ is the only state under lock_, because the watchdog reads it from
 * another thread.
 */
#include "KorvaneAudioKit/CaptureController/ActiveCapture.hpp"

#include <algorithm>
#include <cmath>
#include <exception>

#include "KorvaneAudioKit/Session/SessionFiles.hpp"
#include "Platform/HAL/AudioHardware.hpp"
#include "Platform/System/Clock.hpp"

namespace korvane {

namespace hal = platform::hal;

ActiveCapture::ActiveCapture(SessionID sessionId, std::unique_ptr<SessionFiles> files, Send send, Notify notify,
                             Log log)
    : sessionId_(std::move(sessionId)),
      files_(std::move(files)),
      send_(std::move(send)),
      notify_(std::move(notify)),
      log_(std::move(log)) {}

ActiveCapture::~ActiveCapture() = default;

double ActiveCapture::hostSeconds(std::uint64_t hostTime) {
    // Host ticks go through nanoseconds, so 1,500,000,000 ns becomes 1.5 seconds.
    return static_cast<double>(hal::AudioConvertHostTimeToNanos(hostTime)) / 1e9;
}

double ActiveCapture::hostSecondsNow() { return hostSeconds(hal::AudioGetCurrentHostTime()); }

double ActiveCapture::lastCallback() const {
    return lock_.withLock([this] { return lastCallback_; });
}

void ActiveCapture::setLastCallback(double seconds) {
    lock_.withLock([this, seconds] { lastCallback_ = seconds; });
}

void ActiveCapture::beginRun(const DeviceLayout& layout, RunStart start) {
    layout_ = layout;
    start_ = start;
    // The next io call sees no anchor and anchors this run afresh.
    anchor_.reset();
    produced_ = {};
    // Clearing every converter leaves a lane that has no buffers in this layout with none, so io
    // skips that lane.
    for (auto& converter : converters_) {
        converter.reset();
    }

    for (Lane lane : allLanes) {
        auto& meter = meters_[slot(lane)];
        LaneHealth status = LaneHealth::failed;
        if (!layout.buffers(lane)) {
            // A lane missing from this layout loses its meter, so if it returns later it starts
            // again at ok with a zero count.
            meter.reset();
        } else {
            converters_[slot(lane)].emplace(layout.sampleRate);
            // A surviving meter keeps its status across pauses and device changes, so a lane that
            // is still silent stays silent.
            if (meter) {
                status = meter->status();
            } else {
                status = LaneHealth::ok;
                // Three seconds of device frames.
                meter.emplace(static_cast<std::int64_t>(layout.sampleRate * 3));
            }
        }
        if (!start_.isFirst()) {
            // A first run raises no lane notice: the "Started" reply carries the lanes.
            const auto manifest = files_->manifest();
            auto entry = std::find_if(manifest.lanes.begin(), manifest.lanes.end(),
                                      [lane](const Manifest::LaneEntry& e) { return e.lane == lane; });
            // The notice is raised only when the manifest's recorded status differs, so a lane
            // whose status is unchanged raises no repeat notice.
            if (entry == manifest.lanes.end() || entry->status != status) {
                laneStatus(lane, status);
            }
        }
    }

    const double now = hostSecondsNow();
    // The watchdog measures silence from the run's start.
    setLastCallback(now);
    // Only first and resumed runs record the files' current end here; a device-changed run keeps
    // the anchor endRun saved.
    if (start_.isFirst() || start_.isResumed()) {
        lastAnchor_ = RunAnchor{files_->end(), now};
    }
}

void ActiveCapture::io(const hal::AudioBufferList& buffers, const hal::AudioTimeStamp& time) {
    if (!layout_) {
        return;  // a late callback of a run that has ended
    }
    const DeviceLayout& layout = *layout_;
    const double bufferSeconds = hostSeconds(time.mHostTime);
    setLastCallback(hostSecondsNow());
    if (!anchor_) {
        // beginAnchor also stores anchor_, so later callbacks of the run skip this step.
        anchor_ = beginAnchor(bufferSeconds, layout);
    }
    const RunAnchor anchor = *anchor_;

    std::vector<AudioFrame> frames;
    // The first batch is moved in whole and later batches are appended, so frames stay in lane
    // order, mic before system.
    auto collect = [&frames](std::vector<AudioFrame>&& cut) {
        if (frames.empty()) {
            frames = std::move(cut);
        } else {
            std::move(cut.begin(), cut.end(), std::back_inserter(frames));
        }
    };

    for (Lane lane : allLanes) {
        const auto& range = layout.buffers(lane);
        auto& converter = converters_[slot(lane)];
        if (!range || !converter) {
            continue;
        }
        const bool allZero = downmix(buffers, *range, mix_);
        if (auto& meter = meters_[slot(lane)]) {
            // The meter counts device-rate frames taken before conversion, so its three-second
            // limit is in device frames.
            if (auto changed = meter->observe(static_cast<std::int64_t>(mix_.size()), allZero)) {
                laneStatus(lane, *changed);
            }
        }
        auto converted = converter->convert(mix_);
        // Example: origin 32000 with 1600 mic samples already produced places this 160-sample
        // block at 33600, and produced becomes 1760. The count grows even when the write below
        // throws.
        const std::uint64_t position = anchor.origin + produced_[slot(lane)];
        produced_[slot(lane)] += converted.size();
        try {
            collect(files_->append(converted, lane, position));
        } catch (const std::exception& error) {
            logWriteFailure(error);
        }
    }

    // A lane without buffers follows the session's end with zeros, so both
    // lane files always hold the same stretch of time.
    for (Lane lane : allLanes) {
        if (layout.buffers(lane)) {
            continue;
        }
        try {
            collect(files_->append({}, lane, files_->end()));
        } catch (const std::exception& error) {
            logWriteFailure(error);
        }
    }

    if (!frames.empty()) {
        send_(std::move(frames));
    }
}

RunAnchor ActiveCapture::beginAnchor(double bufferSeconds, const DeviceLayout& layout) {
    const std::uint64_t lanesEnd = files_->end();
    // RunStart derives the origin from the lanes' end and this buffer's host time.
    const RunAnchor anchor{start_.origin(lanesEnd, bufferSeconds), bufferSeconds};
    anchor_ = anchor;
    if (!start_.isFirst()) {
        // The first segment was opened with the session files.
        try {
            files_->beginSegment(anchor.origin, platform::wallMilliseconds());
        } catch (const std::exception& error) {
            logWriteFailure(error);
        }
    }
    if (start_.isDeviceChanged()) {
        // The notice reports the distance from the lanes' end to the new origin, and pad then
        // brings the lanes up to that origin and returns the frames to send.
        notify_(CaptureNotice{CaptureNotice::DeviceChanged{sessionId_, layout.inputName, anchor.origin - lanesEnd}});
        auto padded = files_->pad(anchor.origin);
        if (padded.failure) {
            logWriteFailure(padded.failure);
        }
        sendFrames(std::move(padded.frames));
    }
    return anchor;
}

bool ActiveCapture::downmix(const hal::AudioBufferList& buffers, const BufferRange& range, std::vector<float>& mix) {
    mix.clear();
    const std::size_t count = buffers.mBuffers.size();
    // The range is clamped to the list, so range 2..5 over three buffers reads only buffer 2.
    const std::size_t lower = std::min(range.lowerBound, count);
    const std::size_t upper = std::clamp(range.upperBound, lower, count);
    if (lower == upper) {
        // An empty range or zero channels gives an empty mix that counts as all-zero, and the
        // meter then adds 0 frames.
        return true;
    }
    std::uint64_t channels = 0;
    for (std::size_t i = lower; i < upper; ++i) {
        channels += buffers.mBuffers[i].mNumberChannels;
    }
    if (channels == 0) {
        return true;
    }
    const auto& first = buffers.mBuffers[lower];
    // The frame count comes from the first buffer as interleaved 4-byte floats: 3840 bytes over 2
    // channels gives 480 frames.
    const std::size_t frames = first.mDataByteSize / (std::max<std::uint32_t>(first.mNumberChannels, 1) * 4u);
    mix.assign(frames, 0.0f);

    bool allZero = true;
    for (std::size_t i = lower; i < upper; ++i) {
        const auto& buffer = buffers.mBuffers[i];
        if (buffer.mData == nullptr || buffer.mNumberChannels == 0) {
            continue;
        }
        const std::size_t n = buffer.mNumberChannels;
        // A buffer that holds fewer frames than the first adds only the frames it holds.
        const std::size_t held = std::min<std::size_t>(frames, buffer.mDataByteSize / (n * 4u));
        const auto* samples = static_cast<const float*>(buffer.mData);
        for (std::size_t k = 0; k < held; ++k) {
            for (std::size_t c = 0; c < n; ++c) {
                const float s = samples[k * n + c];
                allZero = allZero && s == 0.0f;
                mix[k] += s;
            }
        }
    }
    if (frames > 0) {
        // The divisor counts the channels of every buffer in range, including buffers skipped
        // above for null data.
        const float scale = 1.0f / static_cast<float>(channels);
        for (auto& value : mix) {
            value *= scale;
        }
    }
    return allZero;
}

void ActiveCapture::laneStatus(Lane lane, LaneHealth status) {
    try {
        // The notice below is still raised when saving the status fails.
        files_->setStatus(status, lane);
    } catch (const std::exception& error) {
        logWriteFailure(error);
    }
    notify_(CaptureNotice{CaptureNotice::LaneStatus{sessionId_, lane, status}});
}

void ActiveCapture::endRun(Manifest::SegmentEnd by) {
    layout_.reset();
    // Pausing drops the saved anchor, so the rebuild that follows starts a resumed run. Any other
    // ending keeps the anchor, and rebuild derives a device-changed origin from it.
    if (by == Manifest::SegmentEnd::paused) {
        lastAnchor_.reset();
    } else if (anchor_) {
        lastAnchor_ = anchor_;
    }
    anchor_.reset();
    auto ended = files_->endSegment(by);
    if (ended.failure) {
        logWriteFailure(ended.failure);
    }
    sendFrames(std::move(ended.frames));
}

void ActiveCapture::stop(StopReason reason) {
    // With no layout, late callbacks return at once.
    layout_.reset();
    auto stopped = files_->stop(reason);
    if (stopped.failure) {
        logWriteFailure(stopped.failure);
    }
    sendFrames(std::move(stopped.frames));
}

void ActiveCapture::sendFrames(std::vector<AudioFrame> frames) {
    if (!frames.empty()) {
        send_(std::move(frames));
    }
}

void ActiveCapture::logWriteFailure(const std::exception& error) {
    log_("session " + sessionId_.rawValue + " could not write: " + error.what());
}

void ActiveCapture::logWriteFailure(const std::exception_ptr& failure) {
    try {
        // Rethrowing recovers the message. A failure that is not a std::exception is logged as
        // unknown.
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        logWriteFailure(error);
    } catch (...) {
        log_("session " + sessionId_.rawValue + " could not write: unknown error");
    }
}

}  // namespace korvane
