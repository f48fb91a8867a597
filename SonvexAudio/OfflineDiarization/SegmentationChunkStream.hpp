#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <stop_token>

#include "SonvexAudio/OfflineDiarization/SegmentationOutput.hpp"

namespace sonvex {

// First-in, first-out, unbounded hand-over of segmentation chunks from one
// writer to one reader. The writer never waits. Finishing carries an
// optional error, which the reader gets once the queued chunks are read;
// only the first finish counts.
class SegmentationChunkStream {
public:
    // Queues the chunk; true when the stream is terminated (finished, or its
    // reader gone) and the chunk was not queued.
    bool offer(SegmentationChunk chunk);
    void finish(std::exception_ptr error = nullptr);
    // The reader will not read any more.
    void cancelReading();

    // The next chunk; nothing once the stream finished normally. Throws the
    // finishing error, or platform::CancellationError when `stopToken` asks
    // to stop while waiting.
    std::optional<SegmentationChunk> next(std::stop_token stopToken = {});

private:
    std::mutex mutex_;
    std::condition_variable_any ready_;
    std::deque<SegmentationChunk> queue_;
    bool finished_ = false;
    bool readerGone_ = false;
    std::exception_ptr error_;
};

}  // namespace sonvex
