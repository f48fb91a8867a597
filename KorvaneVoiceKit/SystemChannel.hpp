#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>

#include "SonvexAudio/Core/Audio/AudioSampleSource.hpp"

namespace platform {
class AudioFileReader;
}  // namespace platform

namespace korvane {

// The system lane (channel 1) of a two-channel 16 kHz recording, read from
// the file on demand: each copy seeks and decodes only the frames it asks
// for, so memory stays bounded by the largest request, not by the recording.
class SystemChannel final : public sonvex::AudioSampleSource {
public:
    static constexpr double sampleRate = 16000.0;
    static constexpr int channelIndex = 1;

    // Throws VoiceFailureError: unreadableFile when the file cannot be opened
    // as audio, notARecording when it is not two channels at exactly 16 kHz.
    explicit SystemChannel(const std::filesystem::path& file);
    ~SystemChannel() override;

    SystemChannel(const SystemChannel&) = delete;
    SystemChannel& operator=(const SystemChannel&) = delete;

    std::int64_t sampleCount() const override { return sampleCount_; }

    // Fills `count` floats: channel 1 from `offset` on, zeros wherever the
    // file has no frame (before the start, past the end). A count of 0 leaves
    // the destination alone. Throws VoiceFailureError(embeddingFailed) when
    // no read buffer can be made, and the reader's own error when decoding
    // fails; the channel stays usable either way. Any thread may call it.
    void copySamples(float* destination, std::int64_t offset, std::int64_t count) const override;

private:
    std::int64_t sampleCount_ = 0;
    // The reader's position is shared state: every seek-and-read sequence
    // runs under the lock.
    mutable std::mutex lock_;
    std::unique_ptr<platform::AudioFileReader> file_;
};

}  // namespace korvane
