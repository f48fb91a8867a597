#include "KorvaneVoiceKit/SystemChannel.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <limits>
#include <new>
#include <vector>

#include "KorvaneVoiceKit/VoiceFailure.hpp"
#include "Platform/Media/AudioFileReader.hpp"

namespace korvane {

SystemChannel::SystemChannel(const std::filesystem::path& file) {
    // Every system call stops at a NUL, so such a text would open a file that
    // is not the one named: it names no file at all.
    if (file.native().find('\0') != std::filesystem::path::string_type::npos) {
        throw VoiceFailureError(VoiceFailure::unreadableFile);
    }
    try {
        file_ = std::make_unique<platform::AudioFileReader>(file);
    } catch (const std::exception&) {
        throw VoiceFailureError(VoiceFailure::unreadableFile);
    }
    // The reader always delivers planar 32-bit floats, so only the layout
    // of the file itself needs checking. Nothing is resampled.
    if (file_->channelCount() != 2 || file_->sampleRate() != sampleRate) {
        throw VoiceFailureError(VoiceFailure::notARecording);
    }
    const std::uint64_t length = file_->length();
    sampleCount_ = static_cast<std::int64_t>(
        std::min<std::uint64_t>(length, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
}

SystemChannel::~SystemChannel() = default;

void SystemChannel::copySamples(float* destination, std::int64_t offset, std::int64_t count) const {
    if (count <= 0) {
        return;
    }
    std::fill(destination, destination + count, 0.0f);
    if (offset < 0 || offset >= sampleCount_) {
        return;
    }
    const auto wanted = static_cast<std::size_t>(std::min(sampleCount_ - offset, count));

    std::lock_guard guard(lock_);
    // Channel 0 has to land somewhere; channel 1 goes straight to the caller.
    std::vector<float> discarded;
    try {
        discarded.resize(wanted);
    } catch (const std::bad_alloc&) {
        throw VoiceFailureError(VoiceFailure::embeddingFailed);
    }
    file_->seek(static_cast<std::uint64_t>(offset));
    std::size_t done = 0;
    while (done < wanted) {
        std::array<float*, 2> channels{discarded.data() + done, destination + done};
        const std::size_t got = file_->read(channels.data(), wanted - done);
        if (got == 0) {
            break;
        }
        done += got;
    }
}

}  // namespace korvane
