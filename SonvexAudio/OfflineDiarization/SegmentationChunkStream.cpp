/*
 * Hands chunks from a writer to a reader under one mutex. offer queues a chunk and wakes the
 * reader, finish marks the end with an optional error, cancelReading lets the reader leave, and
 * next blocks until a chunk, the end or a stop request arrives.
 */
#include "SonvexAudio/OfflineDiarization/SegmentationChunkStream.hpp"

#include "Platform/System/PlatformError.hpp"

namespace sonvex {

bool SegmentationChunkStream::offer(SegmentationChunk chunk) {
    {
        std::lock_guard lock(mutex_);
        // Returning true tells the writer to stop; the chunk is dropped once the stream has ended
        // or the reader has left.
        if (finished_ || readerGone_) return true;
        queue_.push_back(std::move(chunk));
    }
    ready_.notify_all();
    return false;
}

void SegmentationChunkStream::finish(std::exception_ptr error) {
    {
        std::lock_guard lock(mutex_);
        if (finished_) return;
        finished_ = true;
        error_ = std::move(error);
        // An error ends the stream at once: what is still queued is of no
        // use to a run that failed.
        if (error_) queue_.clear();
    }
    ready_.notify_all();
}

void SegmentationChunkStream::cancelReading() {
    {
        std::lock_guard lock(mutex_);
        readerGone_ = true;
        queue_.clear();
    }
    ready_.notify_all();
}

std::optional<SegmentationChunk> SegmentationChunkStream::next(std::stop_token stopToken) {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, stopToken, [&] { return !queue_.empty() || finished_; });
    // Queued chunks are handed out before the end is reported, so a clean finish loses none of
    // them.
    if (!queue_.empty()) {
        SegmentationChunk chunk = std::move(queue_.front());
        queue_.pop_front();
        return chunk;
    }
    if (finished_) {
        if (error_) std::rethrow_exception(error_);
        return std::nullopt;
    }
    // Reached only when the wait returned because a stop was requested.
    throw platform::CancellationError();
}

}  // namespace sonvex
