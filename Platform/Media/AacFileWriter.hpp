#pragma once

#include "Platform/Media/PCMBuffer.hpp"

#include <cstddef>
#include <filesystem>
#include <memory>

namespace platform {

/// Settings of an AAC file: AAC-LC in an MPEG-4 audio container (".m4a").
struct AacFileSettings {
    int sampleRate = 16000;
    int channelCount = 2;
    int bitRate = 64000;  ///< encoder target, bits per second for the whole track
};

/// Writes planar float audio as AAC-LC into an MPEG-4 audio file. The file is
/// created (or replaced) at construction; chunks of any size are encoded in
/// order; `close()` flushes the encoder, writes the container's index with its
/// edit list (so readers see exactly the frames written, without the
/// encoder's priming and padding) and closes the file, reporting every error.
/// Destroying a writer that was not closed closes it and ignores errors.
class AacFileWriter {
public:
    /// Throws MediaError when the settings are unusable or the file cannot be
    /// created.
    explicit AacFileWriter(const std::filesystem::path& path, AacFileSettings settings = {});
    ~AacFileWriter();
    AacFileWriter(AacFileWriter&&) noexcept;
    AacFileWriter& operator=(AacFileWriter&&) noexcept;
    AacFileWriter(const AacFileWriter&) = delete;
    AacFileWriter& operator=(const AacFileWriter&) = delete;

    const AacFileSettings& settings() const noexcept;

    /// Frames handed over so far.
    std::uint64_t framesWritten() const noexcept;

    /// One pointer per channel, `frames` samples each, nominally in [−1, 1].
    /// Throws MediaError when encoding or writing fails, or after close.
    void write(const float* const* channels, std::size_t frames);

    /// The buffer's frame-length frames; its channel count must match.
    void write(const PCMBuffer& buffer);

    /// Finishes the file. Throws MediaError on any failure; the writer is
    /// closed either way. A second call does nothing.
    void close();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace platform
