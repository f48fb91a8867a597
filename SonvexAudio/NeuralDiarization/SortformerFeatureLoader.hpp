#pragma once

#include "SonvexAudio/NeuralDiarization/SortformerConfig.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace sonvex {

// The mel frames of a whole 16 kHz signal, computed at once in the centred
// framing, cut into the streaming diarizer's chunks: every chunk has a full
// core except possibly the last, and its left and right context as far as
// the signal reaches. The cuts, chunk lengths and frames equal those the
// streaming front end makes for the same audio.
class SortformerFeatureLoader {
public:
    struct Chunk {
        std::vector<float> chunkFeatures;  // frame-major, melFeatures values per frame
        std::int64_t chunkLength = 0;      // valid mel frames
        std::int64_t leftOffset = 0;       // mel frames of left context
        std::int64_t rightOffset = 0;      // mel frames of right context
    };

    // Throws SortformerError::configurationError when the configuration
    // cannot be cut into chunks (see SortformerConfig::check()).
    SortformerFeatureLoader(const SortformerConfig& config, std::span<const float> audio);

    // The next chunk, or none after the last.
    std::optional<Chunk> next();

    std::int64_t numChunks() const { return numChunks_; }
    std::int64_t featLength() const { return featLength_; }

private:
    std::int64_t lc_;
    std::int64_t rc_;
    std::int64_t chunkLen_;
    std::vector<float> featSeq_;
    std::int64_t featLength_ = 0;
    std::int64_t featSeqLength_ = 0;
    std::int64_t numChunks_ = 0;
    std::int64_t startFeat_ = 0;
    std::int64_t endFeat_ = 0;
};

}  // namespace sonvex
