#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace platform {

/// Planar 32-bit float audio: one contiguous block per channel, a capacity in
/// frames fixed at construction and a frame length that says how many frames
/// hold audio. This is the buffer type the media layer reads into, writes
/// from and converts between.
class PCMBuffer {
public:
    /// Throws std::invalid_argument for zero channels or a rate that is not
    /// a positive finite number.
    PCMBuffer(int channelCount, std::size_t frameCapacity, double sampleRate);

    /// A mono buffer holding a copy of the samples, frame length = their count.
    static PCMBuffer mono(std::span<const float> samples, double sampleRate);

    PCMBuffer(const PCMBuffer& other);
    PCMBuffer& operator=(const PCMBuffer& other);
    PCMBuffer(PCMBuffer&& other) noexcept;
    PCMBuffer& operator=(PCMBuffer&& other) noexcept;
    ~PCMBuffer() = default;

    int channelCount() const noexcept { return channelCount_; }
    std::size_t frameCapacity() const noexcept { return frameCapacity_; }
    std::size_t frameLength() const noexcept { return frameLength_; }
    double sampleRate() const noexcept { return sampleRate_; }

    /// Throws std::out_of_range when the length exceeds the capacity.
    void setFrameLength(std::size_t frames);

    /// Start of channel `index` (capacity frames long). No bounds check.
    float* channel(int index) noexcept { return pointers_[static_cast<std::size_t>(index)]; }
    const float* channel(int index) const noexcept { return pointers_[static_cast<std::size_t>(index)]; }

    /// The frame-length samples of one channel.
    std::span<float> samples(int index) noexcept { return {channel(index), frameLength_}; }
    std::span<const float> samples(int index) const noexcept { return {channel(index), frameLength_}; }

    /// One pointer per channel, for the planar calls of the reader, writer and converter.
    float* const* channels() noexcept { return pointers_.data(); }
    const float* const* channels() const noexcept { return pointers_.data(); }

private:
    void bindPointers();

    int channelCount_ = 0;
    std::size_t frameCapacity_ = 0;
    std::size_t frameLength_ = 0;
    double sampleRate_ = 0;
    std::vector<float> storage_;
    std::vector<float*> pointers_;
};

}  // namespace platform
