#pragma once

#include <memory>
#include <vector>

#include "SonvexAudio/OfflineDiarization/SegmentationOutput.hpp"
#include "SonvexAudio/OfflineDiarization/TimedEmbedding.hpp"

namespace sonvex {

class AudioSampleSource;

// Everything the clustering stage needs of a recording: its segmentation,
// the timed embeddings of its local speakers and how long each half took.
// The source is the caller's (not owned unless the caller handed it over);
// it must outlive the clustering stage.
struct PreparedDiarization {
    std::shared_ptr<const AudioSampleSource> audioSource;
    SegmentationOutput segmentation;
    std::vector<TimedEmbedding> timedEmbeddings;
    double audioLoadingSeconds = 0.0;
    double segmentationSeconds = 0.0;
    double embeddingExtractionSeconds = 0.0;
    double prepareWallSeconds = 0.0;

    int embeddingCount() const noexcept { return static_cast<int>(timedEmbeddings.size()); }
    int segmentationChunkCount() const noexcept { return segmentation.numChunks; }
};

}  // namespace sonvex
