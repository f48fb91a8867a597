#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace sonvex {

// A first-in-first-out queue of floats cut into overlapping chunks: each
// chunk is `chunkFloats` new floats with left and right context around them,
// so consecutive chunks overlap by the context. Starts with the left context
// as zeros. Consumed floats are dropped only when an append would otherwise
// make the buffer grow. A copy is independent of the original.
class StreamingChunkQueue {
public:
    // Lengths in items of `stride` floats. The right context may be negative
    // as long as a padded chunk stays positive.
    StreamingChunkQueue(std::int64_t chunkLength, std::int64_t leftContextLength, std::int64_t rightContextLength,
                        std::int64_t stride);

    void append(std::span<const float> values);
    void appendZeros(std::int64_t count);

    // The next padded chunk; the head moves by one chunk (not by the padded
    // length). The view is valid until the queue changes.
    std::optional<std::span<const float>> popNextChunk();
    // Every complete chunk with its context, as one view; the head moves by
    // all of their chunk lengths.
    std::optional<std::span<const float>> popAllChunks();

    std::int64_t readyChunks() const;
    std::int64_t unreadFloats() const { return static_cast<std::int64_t>(buffer_.size()) - head_; }
    bool isEmpty() const { return buffer_.empty(); }
    bool hasChunk() const { return unreadFloats() >= paddedChunkFloats_; }
    std::int64_t head() const { return head_; }

    std::int64_t stride() const { return stride_; }
    std::int64_t contextFloats() const { return contextFloats_; }
    std::int64_t chunkFloats() const { return chunkFloats_; }
    std::int64_t paddedChunkFloats() const { return paddedChunkFloats_; }

    void reset();
    // Moves the head back by one chunk, undoing the last popNextChunk();
    // valid only while nothing was appended since.
    void unpopChunk();

private:
    void makeRoom(std::int64_t count);

    std::int64_t stride_;
    std::int64_t contextFloats_;
    std::int64_t chunkFloats_;
    std::int64_t paddedChunkFloats_;
    std::int64_t leftContextFloats_;
    std::int64_t head_ = 0;
    std::vector<float> buffer_;
};

}  // namespace sonvex
