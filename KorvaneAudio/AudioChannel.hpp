#pragma once

#include "KorvaneAudioKit/Capture/AudioFrame.hpp"
#include "Platform/Dispatch/DispatchQueue.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace korvane {

/// The frame channel: audio frames written to a descriptor (3 in the
/// program) from one serial queue, one write per frame, in the order they
/// were handed over. A descriptor that is not open at construction drops
/// every frame; a write that fails loses its frame and nothing more.
class AudioChannel {
public:
    using Log = std::function<void(const std::string&)>;

    /// Logs "fd <n> is not open, audio frames will be dropped" when `fd` is
    /// not open. The descriptor is never closed by the channel.
    AudioChannel(int fd, const Log& log);
    /// Writes what was handed over before it returns.
    ~AudioChannel() = default;

    AudioChannel(const AudioChannel&) = delete;
    AudioChannel& operator=(const AudioChannel&) = delete;

    /// Never blocks: the frames are written later on the channel's queue.
    /// Callable from any thread.
    void send(std::vector<AudioFrame> frames);

    bool isOpen() const { return handle_.has_value(); }

    /// Waits at most `timeout` for the frames handed over so far to be
    /// written; true when they were.
    bool flush(std::chrono::milliseconds timeout);

private:
    platform::DispatchQueue queue_;
    std::optional<int> handle_;
};

}  // namespace korvane
