#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace sonvex {

// The samples a live recogniser has buffered and not yet consumed. Windows
// are read from the front; consuming only moves a read position, and the
// consumed samples are moved out of the way once they outnumber the unread
// ones (and make up more than a few windows), so that audio appended in one
// call is decoded in time linear in its length rather than moved again
// after every window.
class StreamingSampleBuffer {
public:
    StreamingSampleBuffer() = default;
    explicit StreamingSampleBuffer(std::vector<float> samples) : storage_(std::move(samples)) {}

    // The unread samples; valid until the buffer next changes.
    std::span<const float> samples() const noexcept { return std::span<const float>(storage_).subspan(head_); }
    std::size_t size() const noexcept { return storage_.size() - head_; }
    bool empty() const noexcept { return size() == 0; }

    void append(std::span<const float> samples);
    // The storage, whose last samples are the unread ones: what is appended
    // to it, or a size restored on it, is the buffer's (audio is converted
    // straight in).
    std::vector<float>& tail() noexcept { return storage_; }
    void appendZeros(std::size_t count);
    // Puts samples back in front of the unread ones.
    void prepend(std::span<const float> samples);
    // Drops the first `count` unread samples (all of them when fewer).
    void consume(std::size_t count);
    // Keeps only the first `count` unread samples.
    void truncate(std::size_t count);
    void clear() noexcept;
    // The unread samples as a list of their own; the buffer is left empty.
    std::vector<float> release();

private:
    void compact();

    std::vector<float> storage_;
    std::size_t head_ = 0;
};

}  // namespace sonvex
