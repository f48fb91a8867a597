/*
 * Keeps one ProgressContinuation and its stream behind a mutex, so progress from any thread
 * reaches a single open stream. makeStream opens the channel, report pushes clamped values, and
 * finish or fail close it and drop both handles, after which makeStream opens a fresh stream.
 */
#include "SonvexAudio/BatchTranscription/ProgressEmitter.hpp"

#include <algorithm>

namespace sonvex {

ProgressEmitter::~ProgressEmitter() {
    // Releasing the producing end ends the stream for its readers.
    if (continuation_) continuation_->finish();
}

ProgressStream ProgressEmitter::makeStream() {
    std::lock_guard lock(mutex_);
    // A second call gets the stream already open, and 0.0 is not sent again.
    if (streamStorage_) return *streamStorage_;
    auto [stream, continuation] = ProgressContinuation::makeStream();
    streamStorage_ = stream;
    continuation_ = continuation;
    isActive_ = true;
    // Queued under the lock before the caller holds the stream, so 0.0 is always the first value
    // read.
    continuation.yield(0.0);
    return stream;
}

void ProgressEmitter::report(double fraction) {
    std::lock_guard lock(mutex_);
    // Reports before makeStream or after finish or fail are dropped, not queued.
    if (!isActive_ || !continuation_) return;
    // A NaN reads as the start.
    continuation_->yield(fraction > 0 ? std::min(fraction, 1.0) : 0.0);
}

void ProgressEmitter::finish() {
    std::lock_guard lock(mutex_);
    if (!isActive_) return;
    if (continuation_) {
        continuation_->yield(1.0);
        continuation_->finish();
    }
    // Dropping both handles makes the next makeStream build a new stream rather than return the
    // finished one.
    continuation_.reset();
    streamStorage_.reset();
    isActive_ = false;
}

void ProgressEmitter::fail(std::exception_ptr error) {
    std::lock_guard lock(mutex_);
    if (continuation_) continuation_->finish(std::move(error));
    continuation_.reset();
    streamStorage_.reset();
    isActive_ = false;
}

bool ProgressEmitter::isActive() const {
    std::lock_guard lock(mutex_);
    return isActive_;
}

bool ProgressEmitter::hasStream() const {
    std::lock_guard lock(mutex_);
    return streamStorage_.has_value();
}

}  // namespace sonvex
