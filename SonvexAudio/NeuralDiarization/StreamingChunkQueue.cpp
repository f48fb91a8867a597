/*
 * Implements the chunk queue on one vector with a read head. Appends go to the back. Pops return
 * views that start at the head and move it forward by whole chunks, so the trailing context floats
 * stay unread and begin the next chunk. Floats before the head are erased only in makeRoom, which
 * shifts the data. reset puts back the initial left-context zeros.
 */
#include "SonvexAudio/NeuralDiarization/StreamingChunkQueue.hpp"

namespace sonvex {

StreamingChunkQueue::StreamingChunkQueue(std::int64_t chunkLength, std::int64_t leftContextLength,
                                         std::int64_t rightContextLength, std::int64_t stride)
    : stride_(stride),
      contextFloats_((leftContextLength + rightContextLength) * stride),
      chunkFloats_(chunkLength * stride),
      paddedChunkFloats_(chunkFloats_ + contextFloats_),
      leftContextFloats_(leftContextLength * stride) {
    // Example: chunkLength 10, left 2, right 3 and stride 4 give chunkFloats 40, contextFloats 20,
    // padded 60, a reserve of 120 and 8 leading zeros.
    buffer_.reserve(static_cast<std::size_t>(2 * paddedChunkFloats_));
    // The first chunk's left context is zeros.
    buffer_.assign(static_cast<std::size_t>(leftContextFloats_), 0.0f);
}

void StreamingChunkQueue::makeRoom(std::int64_t count) {
    // Compacts only when this append would exceed the capacity. If erasing still leaves too little
    // room, the insert grows the vector as usual.
    if (buffer_.capacity() >= buffer_.size() + static_cast<std::size_t>(count)) return;
    buffer_.erase(buffer_.begin(), buffer_.begin() + head_);
    head_ = 0;
}

void StreamingChunkQueue::append(std::span<const float> values) {
    makeRoom(static_cast<std::int64_t>(values.size()));
    buffer_.insert(buffer_.end(), values.begin(), values.end());
}

void StreamingChunkQueue::appendZeros(std::int64_t count) {
    if (count <= 0) return;
    makeRoom(count);
    buffer_.resize(buffer_.size() + static_cast<std::size_t>(count), 0.0f);
}

std::int64_t StreamingChunkQueue::readyChunks() const {
    // Example: 150 unread floats, context 20 and chunk 40 give (150 - 20) / 40 = 3. Fewer unread
    // floats than the context yield 0.
    const auto ready = (unreadFloats() - contextFloats_) / chunkFloats_;
    return ready > 0 ? ready : 0;
}

std::optional<std::span<const float>> StreamingChunkQueue::popNextChunk() {
    if (unreadFloats() < paddedChunkFloats_) return std::nullopt;
    const std::span<const float> view(buffer_.data() + head_, static_cast<std::size_t>(paddedChunkFloats_));
    // The head moves by chunkFloats, not the padded length, so the last contextFloats of this view
    // are read again.
    head_ += chunkFloats_;
    return view;
}

std::optional<std::span<const float>> StreamingChunkQueue::popAllChunks() {
    const auto unread = unreadFloats();
    if (unread < paddedChunkFloats_) return std::nullopt;
    // Example: 150 unread floats give 3 chunks, a view of 3·40 + 20 = 140 floats, and the head
    // advances 120, leaving 30 unread.
    const auto chunks = (unread - contextFloats_) / chunkFloats_;
    const std::span<const float> view(buffer_.data() + head_,
                                      static_cast<std::size_t>(chunks * chunkFloats_ + contextFloats_));
    head_ += chunks * chunkFloats_;
    return view;
}

// Stops at 0 instead of moving before the buffer start.
void StreamingChunkQueue::unpopChunk() { head_ = head_ >= chunkFloats_ ? head_ - chunkFloats_ : 0; }

void StreamingChunkQueue::reset() {
    head_ = 0;
    buffer_.clear();
    buffer_.resize(static_cast<std::size_t>(leftContextFloats_), 0.0f);
}

}  // namespace sonvex
