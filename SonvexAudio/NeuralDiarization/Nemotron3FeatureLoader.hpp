#pragma once

#include "SonvexAudio/NeuralDiarization/Nemotron3Config.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace sonvex {

// One model chunk of mel features: exactly chunkMelFrames × melFeatures
// values (zero-padded), `length` valid mel frames, and the mel frames of
// left and right context in it.
struct Nemotron3Chunk {
    std::vector<float> features;
    std::int64_t length = 0;
    std::int64_t leftOffset = 0;
    std::int64_t rightOffset = 0;
};

// Cuts the mel matrix of a complete recording into model chunks: cores of
// chunkLen encoder frames with up to the configured left and right context.
class Nemotron3FeatureLoader {
public:
    // featSeq: frame-major mel frames; featLength: frames to walk;
    // featSeqLength: valid frames.
    Nemotron3FeatureLoader(const Nemotron3Config& config, std::vector<float> featSeq, std::int64_t featLength,
                           std::int64_t featSeqLength);

    std::optional<Nemotron3Chunk> next();

private:
    std::int64_t lcMel_;
    std::int64_t rcMel_;
    std::int64_t coreMel_;
    std::int64_t melFeatures_;
    std::int64_t capacityMel_;
    std::vector<float> featSeq_;
    std::int64_t featLength_;
    std::int64_t featSeqLength_;
    std::int64_t startFeat_ = 0;
};

}  // namespace sonvex
