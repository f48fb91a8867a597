/*
 * Frames are serialised and written to the descriptor as work on the channel's queue, so send
 * returns at once. flush queues a marker behind the pending writes and waits for it to run.
 */
#include "KorvaneAudio/AudioChannel.hpp"

#include <cerrno>
#include <future>
#include <memory>

#include <fcntl.h>
#include <unistd.h>

#include "Platform/System/TextIO.hpp"

namespace korvane {

namespace {

// The whole frame, or nothing more once a write fails.
void writeFrame(int fd, const std::vector<std::uint8_t>& bytes) {
    (void)platform::writeAll(fd, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace

AudioChannel::AudioChannel(int fd, const Log& log) : queue_("com.omrek.korvane.frames") {
    // F_GETFD fails for a descriptor that is not open. In that case handle_ stays empty and send
    // drops every frame.
    if (::fcntl(fd, F_GETFD) != -1) {
        handle_ = fd;
    } else if (log) {
        log("fd " + std::to_string(fd) + " is not open, audio frames will be dropped");
    }
}

void AudioChannel::send(std::vector<AudioFrame> frames) {
    if (!handle_) {
        return;
    }
    queue_.async([fd = *handle_, frames = std::move(frames)] {
        for (const auto& frame : frames) {
            writeFrame(fd, frame.encoded());
        }
    });
}

bool AudioChannel::flush(std::chrono::milliseconds timeout) {
    // Shared so that the promise outlives a flush that timed out before the marker ran.
    auto done = std::make_shared<std::promise<void>>();
    auto written = done->get_future();
    queue_.async([done] { done->set_value(); });
    return written.wait_for(timeout) == std::future_status::ready;
}

}  // namespace korvane
