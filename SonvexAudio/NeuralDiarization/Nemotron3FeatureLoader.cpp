/*
 * Cuts a finished recording's mel matrix into fixed-size model chunks, one per call to next(),
 * which advances a core start by the core length until the walked frames run out. Each chunk
 * copies up to the configured left context before the core and right context after it, and is
 * zero-padded to the model's chunk capacity.
 */
#include "SonvexAudio/NeuralDiarization/Nemotron3FeatureLoader.hpp"

#include <algorithm>

namespace sonvex {

Nemotron3FeatureLoader::Nemotron3FeatureLoader(const Nemotron3Config& config, std::vector<float> featSeq,
                                               std::int64_t featLength, std::int64_t featSeqLength)
    : lcMel_(config.chunkLeftContext * Nemotron3Config::subsamplingFactor),
      rcMel_(config.chunkRightContext * Nemotron3Config::subsamplingFactor),
      coreMel_(config.chunkLen * Nemotron3Config::subsamplingFactor),
      melFeatures_(Nemotron3Config::melFeatures),
      capacityMel_(config.chunkMelFrames()),
      featSeq_(std::move(featSeq)),
      // Never walk past the frames the matrix holds.
      featLength_(std::min(featLength, static_cast<std::int64_t>(featSeq_.size()) / melFeatures_)),
      featSeqLength_(featSeqLength) {}

// Returns none once the cursor reaches featLength_, or at once when coreMel_ is below one.
std::optional<Nemotron3Chunk> Nemotron3FeatureLoader::next() {
    // A loader without a core would hand out the same chunk for ever.
    if (startFeat_ >= featLength_ || coreMel_ < 1) return std::nullopt;
    // With coreMel 8 and lcMel 4, the second call has startFeat 8, so left is 4 and the copy
    // starts at frame 4; the last core is shortened to whatever frames remain.
    const std::int64_t coreEnd = std::min(featLength_, startFeat_ + coreMel_);
    const std::int64_t left = std::min(startFeat_, lcMel_);
    const std::int64_t start = startFeat_ - left;
    const std::int64_t right = std::min(featLength_ - coreEnd, rcMel_);
    const std::int64_t end = coreEnd + right;

    Nemotron3Chunk chunk;
    chunk.features.assign(static_cast<std::size_t>(capacityMel_ * melFeatures_), 0.0f);
    const std::int64_t frames = std::min(end - start, capacityMel_);
    std::copy_n(featSeq_.begin() + start * melFeatures_, frames * melFeatures_, chunk.features.begin());
    // Valid frames are counted from the chunk's start, but frames at or past featSeqLength_ count
    // as padding; when the core starts past the valid frames, the max clamps the result to zero.
    chunk.length = std::max<std::int64_t>(0, std::min(end - start, (featSeqLength_ - startFeat_) + left));
    chunk.leftOffset = left;
    chunk.rightOffset = right;
    startFeat_ = coreEnd;
    return chunk;
}

}  // namespace sonvex
