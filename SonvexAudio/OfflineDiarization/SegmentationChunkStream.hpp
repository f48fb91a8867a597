#pragma once

#include "Platform/Dispatch/UnboundedStream.hpp"
#include "SonvexAudio/OfflineDiarization/SegmentationOutput.hpp"

namespace sonvex {

// First-in, first-out, unbounded hand-over of segmentation chunks from one
// writer to one reader. The writer never waits. Finishing carries an
// optional error, which ends the stream at once: what is still queued is of
// no use to a run that failed.
class SegmentationChunkStream : public platform::UnboundedStream<SegmentationChunk> {
public:
    SegmentationChunkStream() : UnboundedStream(ErrorDelivery::immediately) {}
};

}  // namespace sonvex
