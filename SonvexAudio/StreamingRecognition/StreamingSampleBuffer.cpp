#include "SonvexAudio/StreamingRecognition/StreamingSampleBuffer.hpp"

#include <algorithm>

namespace sonvex {

namespace {

// Below a second of consumed audio, moving it out is not worth a pass.
constexpr std::size_t minimumCompaction = 16000;

}  // namespace

void StreamingSampleBuffer::append(std::span<const float> samples) {
    storage_.insert(storage_.end(), samples.begin(), samples.end());
}

void StreamingSampleBuffer::appendZeros(std::size_t count) { storage_.insert(storage_.end(), count, 0.0f); }

void StreamingSampleBuffer::prepend(std::span<const float> samples) {
    if (samples.size() <= head_) {
        head_ -= samples.size();
        std::copy(samples.begin(), samples.end(), storage_.begin() + static_cast<std::ptrdiff_t>(head_));
        return;
    }
    storage_.insert(storage_.begin() + static_cast<std::ptrdiff_t>(head_), samples.begin(), samples.end());
}

void StreamingSampleBuffer::consume(std::size_t count) {
    head_ += std::min(count, size());
    // Moving the unread rest costs no more than what was consumed since the
    // last move: linear over the stream.
    if (head_ >= minimumCompaction && head_ >= size()) compact();
}

void StreamingSampleBuffer::truncate(std::size_t count) {
    if (count < size()) storage_.resize(head_ + count);
}

void StreamingSampleBuffer::clear() noexcept {
    storage_.clear();
    head_ = 0;
}

std::vector<float> StreamingSampleBuffer::release() {
    compact();
    std::vector<float> samples = std::move(storage_);
    clear();
    return samples;
}

void StreamingSampleBuffer::compact() {
    storage_.erase(storage_.begin(), storage_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
}

}  // namespace sonvex
