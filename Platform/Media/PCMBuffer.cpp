/*
 * Owns planar float audio in one vector holding the channels back to back, each capacity frames
 * long, plus one pointer per channel into that vector. The copy operations rebuild these pointers
 * for their new storage, and the move operations take them along with the storage, so channel()
 * and channels() point into the buffer's own samples. The frame length only marks how much of the
 * capacity holds audio; setFrameLength keeps it within the capacity.
 */
#include "Platform/Media/PCMBuffer.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace platform {

PCMBuffer::PCMBuffer(int channelCount, std::size_t frameCapacity, double sampleRate)
    : channelCount_(channelCount), frameCapacity_(frameCapacity), sampleRate_(sampleRate) {
    if (channelCount < 1) {
        throw std::invalid_argument("PCM buffer needs at least one channel, got " + std::to_string(channelCount));
    }
    if (!std::isfinite(sampleRate) || sampleRate <= 0) {
        throw std::invalid_argument("PCM buffer needs a positive sample rate");
    }
    // Zero capacity is allowed: storage stays empty and every channel pointer equals
    // storage_.data(). Example: 2 channels × 1024 frames gives 2048 floats, channel 1 starting at
    // index 1024.
    storage_.assign(static_cast<std::size_t>(channelCount) * frameCapacity, 0.0f);
    bindPointers();
}

PCMBuffer PCMBuffer::mono(std::span<const float> samples, double sampleRate) {
    PCMBuffer buffer(1, samples.size(), sampleRate);
    std::copy(samples.begin(), samples.end(), buffer.channel(0));
    // The constructor leaves the frame length at 0; only here is it set to the copied sample
    // count.
    buffer.frameLength_ = samples.size();
    return buffer;
}

PCMBuffer::PCMBuffer(const PCMBuffer& other)
    : channelCount_(other.channelCount_),
      frameCapacity_(other.frameCapacity_),
      frameLength_(other.frameLength_),
      sampleRate_(other.sampleRate_),
      storage_(other.storage_) {
    // Copied storage lives in a new heap block, so the pointers are rebuilt rather than copied
    // from other.
    bindPointers();
}

PCMBuffer& PCMBuffer::operator=(const PCMBuffer& other) {
    if (this != &other) {
        channelCount_ = other.channelCount_;
        frameCapacity_ = other.frameCapacity_;
        frameLength_ = other.frameLength_;
        sampleRate_ = other.sampleRate_;
        storage_ = other.storage_;
        bindPointers();
    }
    return *this;
}

// A moved vector keeps its heap block, so the channel pointers stay valid.
PCMBuffer::PCMBuffer(PCMBuffer&& other) noexcept
    : channelCount_(other.channelCount_),
      frameCapacity_(other.frameCapacity_),
      frameLength_(other.frameLength_),
      sampleRate_(other.sampleRate_),
      storage_(std::move(other.storage_)),
      pointers_(std::move(other.pointers_)) {
    // The source keeps its channel count but gets zero capacity, zero length and null channel
    // pointers, so its spans come out empty instead of pointing into storage it no longer owns.
    other.frameCapacity_ = 0;
    other.frameLength_ = 0;
    other.pointers_.assign(static_cast<std::size_t>(other.channelCount_), nullptr);
}

PCMBuffer& PCMBuffer::operator=(PCMBuffer&& other) noexcept {
    if (this != &other) {
        channelCount_ = other.channelCount_;
        frameCapacity_ = other.frameCapacity_;
        frameLength_ = other.frameLength_;
        sampleRate_ = other.sampleRate_;
        storage_ = std::move(other.storage_);
        pointers_ = std::move(other.pointers_);
        other.frameCapacity_ = 0;
        other.frameLength_ = 0;
        // Same emptying of the source as in the move constructor.
        other.pointers_.assign(static_cast<std::size_t>(other.channelCount_), nullptr);
    }
    return *this;
}

void PCMBuffer::setFrameLength(std::size_t frames) {
    // A length equal to the capacity is accepted; only a larger one throws.
    if (frames > frameCapacity_) {
        throw std::out_of_range("frame length " + std::to_string(frames) + " exceeds the buffer's capacity of " +
                                std::to_string(frameCapacity_) + " frames");
    }
    frameLength_ = frames;
}

void PCMBuffer::bindPointers() {
    // Channel c begins c × capacity floats into storage; with capacity 512, channel 2 begins at
    // float 1024.
    pointers_.resize(static_cast<std::size_t>(channelCount_));
    for (int c = 0; c < channelCount_; ++c) {
        pointers_[static_cast<std::size_t>(c)] = storage_.data() + static_cast<std::size_t>(c) * frameCapacity_;
    }
}

}  // namespace platform
