#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "Platform/Media/PCMBuffer.hpp"

namespace platform {

/// How the samples of a captured buffer are laid out.
struct StreamDescription {
    enum class SampleFormat { float32, int16, int32 };

    double sampleRate = 0;
    int channelCount = 0;
    SampleFormat format = SampleFormat::float32;
    /// Interleaved frames, or one block of numSamples values per channel.
    bool interleaved = true;

    std::size_t bytesPerSample() const;
};

/// A block of captured audio as a capture source hands it over: raw
/// little-endian sample bytes, the number of frames they hold and, when the
/// source supplied one, their stream description.
class SampleBuffer {
public:
    /// Status values of copyPCMData.
    static constexpr std::int32_t statusOk = 0;
    static constexpr std::int32_t statusNoFormat = -1;        ///< no stream description
    static constexpr std::int32_t statusBadRange = -2;        ///< frames outside the buffer
    static constexpr std::int32_t statusDataTooShort = -3;    ///< fewer bytes than the frames need
    static constexpr std::int32_t statusLayoutMismatch = -4;  ///< destination channels or capacity too small

    SampleBuffer(std::optional<StreamDescription> description, std::vector<std::byte> data, std::int64_t numSamples);

    /// Builds an interleaved float32 buffer from planar channels (a test and
    /// capture helper); every channel must be equally long.
    static SampleBuffer fromChannels(const std::vector<std::vector<float>>& channels, double sampleRate);

    const std::optional<StreamDescription>& formatDescription() const { return description_; }
    std::int64_t numSamples() const { return numSamples_; }
    const std::vector<std::byte>& data() const { return data_; }

    /// Copies `frames` frames from `firstFrame` on into `destination`
    /// (starting at its frame 0, as planar float; integers scaled to
    /// [-1, 1)) and returns statusOk, or a negative status and copies nothing.
    /// The destination's frame length is not changed.
    std::int32_t copyPCMData(std::int64_t firstFrame, std::int64_t frames, PCMBuffer& destination) const;

private:
    std::optional<StreamDescription> description_;
    std::vector<std::byte> data_;
    std::int64_t numSamples_;
};

}  // namespace platform
