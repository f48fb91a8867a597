#pragma once

#include "Platform/Media/PCMBuffer.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace platform {

/// Reads an audio file of any container and codec the FFmpeg libraries
/// decode (WAV of 8/16/24/32-bit integers or floats, M4A/AAC, MP3, FLAC, Ogg,
/// ...) as planar 32-bit float, block by block: only the decoder's current
/// frame is held in memory, whatever the file's length.
///
/// Frame positions count presented frames: encoder priming and padding that
/// the container marks (the MPEG-4 edit list, gapless tags) are not part of
/// the file, so `length()` is the number of frames that were encoded. When
/// the container gives no exact length, it is counted by decoding the file
/// once at open.
///
/// Only the first audio stream is read, at its own rate and channel count.
/// Not for concurrent use.
class AudioFileReader {
public:
    /// Throws MediaError when the file cannot be opened, has no audio stream
    /// or no decoder for it.
    explicit AudioFileReader(const std::filesystem::path& path);
    ~AudioFileReader();
    AudioFileReader(AudioFileReader&&) noexcept;
    AudioFileReader& operator=(AudioFileReader&&) noexcept;
    AudioFileReader(const AudioFileReader&) = delete;
    AudioFileReader& operator=(const AudioFileReader&) = delete;

    int channelCount() const noexcept;
    double sampleRate() const noexcept;
    /// Frames per channel.
    std::uint64_t length() const noexcept;
    /// Index of the next frame `read` returns.
    std::uint64_t position() const noexcept;
    /// The codec's short name ("aac", "pcm_s16le", "mp3", ...).
    std::string codecName() const;
    /// The container's short name as FFmpeg names its demuxer ("mov,mp4,m4a,3gp,3g2,mj2", "wav", ...).
    std::string containerName() const;

    /// Moves to frame `frame` exactly (clamped to `length()`): the decoder
    /// restarts somewhat before it and decodes up to the frame, so the frames
    /// read afterwards equal those of a sequential read.
    void seek(std::uint64_t frame);

    /// Reads up to `frames` frames into one pointer per channel and returns
    /// how many were read: fewer at the end, 0 at the end of the file. Throws
    /// MediaError when the file turns out damaged.
    std::size_t read(float* const* channels, std::size_t frames);

    /// Reads up to min(frames, capacity) frames into the buffer (same channel
    /// count) and sets its frame length.
    std::size_t read(PCMBuffer& buffer, std::size_t frames);

    /// Reads up to `frames` frames into a new buffer at the file's rate.
    PCMBuffer read(std::size_t frames);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace platform
