/*
 * Converts captured audio between raw little-endian bytes and planar float channels. fromChannels
 * packs equally long float channels into an interleaved float32 buffer. copyPCMData checks the
 * description, the frame range, the destination layout and the data length before it decodes any
 * sample, so a call that fails writes nothing. Each sample is assembled by littleEndian and turned
 * into a float by decode, according to the stream's format.
 */
#include "Platform/CoreMedia/SampleBuffer.hpp"

#include <bit>
#include <stdexcept>

namespace platform {

namespace {

// Builds the value from the highest address down, so at[0] lands in the lowest bits: bytes {0x34,
// 0x12} with a width of 2 give 0x1234.
std::uint32_t littleEndian(const std::byte* at, std::size_t bytes) {
    std::uint32_t value = 0;
    for (std::size_t i = bytes; i-- > 0;) {
        value = value << 8 | std::to_integer<std::uint32_t>(at[i]);
    }
    return value;
}

float decode(const std::byte* at, StreamDescription::SampleFormat format) {
    switch (format) {
        case StreamDescription::SampleFormat::float32:
            return std::bit_cast<float>(littleEndian(at, 4));
        case StreamDescription::SampleFormat::int16:
            // Dividing by 32768 maps -32768 to exactly -1.0 and 32767 to just under 1.0.
            return static_cast<float>(static_cast<std::int16_t>(littleEndian(at, 2))) / 32768.0f;
        case StreamDescription::SampleFormat::int32:
            // The scaling is done in double so the 32-bit value is rounded to float only once, at
            // the end.
            return static_cast<float>(static_cast<double>(static_cast<std::int32_t>(littleEndian(at, 4))) /
                                      2147483648.0);
    }
    // Reached only for a value outside the three enumerators.
    return 0.0f;
}

}  // namespace

std::size_t StreamDescription::bytesPerSample() const { return format == SampleFormat::int16 ? 2 : 4; }

SampleBuffer::SampleBuffer(std::optional<StreamDescription> description, std::vector<std::byte> data,
                           std::int64_t numSamples)
    : description_(description), data_(std::move(data)), numSamples_(numSamples < 0 ? 0 : numSamples) {}

SampleBuffer SampleBuffer::fromChannels(const std::vector<std::vector<float>>& channels, double sampleRate) {
    // The first channel sets the frame count, and the loop below checks every channel against it.
    // When the first channel is empty the loop never runs, so no channel is checked.
    const std::size_t frames = channels.empty() ? 0 : channels[0].size();
    std::vector<std::byte> bytes;
    bytes.reserve(frames * channels.size() * 4);
    for (std::size_t i = 0; i < frames; ++i) {
        for (const auto& channel : channels) {
            if (channel.size() != frames) {
                throw std::invalid_argument("SampleBuffer: channels of different lengths");
            }
            // Writes the float's bits lowest byte first, the order littleEndian reads back.
            const auto bits = std::bit_cast<std::uint32_t>(channel[i]);
            for (int b = 0; b < 4; ++b) {
                bytes.push_back(static_cast<std::byte>((bits >> (8 * b)) & 0xFF));
            }
        }
    }
    StreamDescription description{sampleRate, static_cast<int>(channels.size()),
                                  StreamDescription::SampleFormat::float32, true};
    return SampleBuffer(description, std::move(bytes), static_cast<std::int64_t>(frames));
}

std::int32_t SampleBuffer::copyPCMData(std::int64_t firstFrame, std::int64_t frames, PCMBuffer& destination) const {
    if (!description_) {
        return statusNoFormat;
    }
    // With numSamples 100, firstFrame 90 and frames 20, the end 110 exceeds 100, so the call
    // returns statusBadRange.
    if (firstFrame < 0 || frames < 0 || firstFrame + frames > numSamples_) {
        return statusBadRange;
    }
    const auto channels = static_cast<std::size_t>(description_->channelCount);
    if (description_->channelCount < 1 || destination.channelCount() != description_->channelCount ||
        destination.frameCapacity() < static_cast<std::size_t>(frames)) {
        return statusLayoutMismatch;
    }
    const std::size_t width = description_->bytesPerSample();
    const auto total = static_cast<std::size_t>(numSamples_);
    // Checks the whole buffer, not just the requested range. For two int16 channels and 100
    // frames, 399 bytes give 399/2/2 = 99 < 100, so the call returns statusDataTooShort.
    if (data_.size() / width / channels < total) {
        return statusDataTooShort;
    }
    for (std::size_t c = 0; c < channels; ++c) {
        float* out = destination.channel(static_cast<int>(c));
        for (std::size_t i = 0; i < static_cast<std::size_t>(frames); ++i) {
            const std::size_t frame = static_cast<std::size_t>(firstFrame) + i;
            // With 2 channels, total 100, frame 5 and c 1, the interleaved index is 11 and the
            // planar index is 105.
            const std::size_t index = description_->interleaved ? frame * channels + c : c * total + frame;
            out[i] = decode(data_.data() + index * width, description_->format);
        }
    }
    return statusOk;
}

}  // namespace platform
