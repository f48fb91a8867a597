#pragma once

#include <vector>

namespace sonvex {

// One local speaker of one analysis window, embedded: the frames and
// seconds its mask covers, the mask used (segmentation-frame resolution),
// the speaker embedding and its PLDA projection.
struct TimedEmbedding {
    int chunkIndex = 0;
    int speakerIndex = 0;
    int startFrame = 0;
    int endFrame = 0;
    std::vector<float> frameWeights;
    double startTime = 0.0;
    double endTime = 0.0;
    std::vector<float> embedding256;
    std::vector<double> rho128;

    bool operator==(const TimedEmbedding&) const = default;
};

}  // namespace sonvex
