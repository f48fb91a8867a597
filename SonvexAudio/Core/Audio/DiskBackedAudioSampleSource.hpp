#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <variant>

#include "SonvexAudio/Core/Audio/AudioSampleSource.hpp"
#include "SonvexAudio/Core/Audio/MappedData.hpp"

namespace sonvex {

/// A sample source over a file mapped into memory: a 16-bit PCM WAV file read
/// in place, or a raw float file the source factory wrote. Copies share the
/// mapped bytes. A source over a temporary file owns that file: its holder
/// calls cleanup() once it has finished reading. Never fails.
class DiskBackedAudioSampleSource final : public AudioSampleSource {
public:
    /// Sample i is the little-endian Int16 at dataOffset + 2i, scaled by 1/32768.
    struct Pcm16 {
        std::size_t dataOffset = 0;
        bool operator==(const Pcm16&) const = default;
    };
    /// Sample i is the little-endian Float32 at byte 4i.
    struct Float32 {
        bool operator==(const Float32&) const = default;
    };
    using Encoding = std::variant<Pcm16, Float32>;

    /// The sample count must fit the mapped bytes for the encoding.
    DiskBackedAudioSampleSource(std::shared_ptr<const MappedData> mappedData, Encoding encoding,
                                std::optional<std::filesystem::path> temporaryFileURL, std::int64_t sampleCount);

    const std::shared_ptr<const MappedData>& mappedData() const { return mappedData_; }
    const Encoding& encoding() const { return encoding_; }
    const std::optional<std::filesystem::path>& temporaryFileURL() const { return temporaryFileURL_; }

    std::int64_t sampleCount() const override { return sampleCount_; }
    void copySamples(float* destination, std::int64_t offset, std::int64_t count) const override;

    /// Removes the temporary file, if this source stands on one. Errors are
    /// dropped; calling it again does nothing.
    void cleanup() const;

private:
    std::shared_ptr<const MappedData> mappedData_;
    Encoding encoding_;
    std::optional<std::filesystem::path> temporaryFileURL_;
    std::int64_t sampleCount_;
};

}  // namespace sonvex
