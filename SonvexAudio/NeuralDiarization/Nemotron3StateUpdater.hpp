#pragma once

#include "SonvexAudio/NeuralDiarization/Nemotron3Config.hpp"

#include <cstdint>
#include <span>
#include <vector>

namespace sonvex {

// What the Nemotron 3 model remembers between chunks: a FIFO of the newest
// frame embeddings and a speaker cache of older frames chosen so that every
// speaker stays represented. Embeddings are frame-major (preEncoderDims
// values per frame), predictions frame-major (numSpeakers per frame); rows
// past the valid lengths are 0.
struct Nemotron3StreamingState {
    explicit Nemotron3StreamingState(const Nemotron3Config& config);

    std::vector<float> spkcache;
    std::int64_t spkcacheLength = 0;
    std::vector<float> spkcachePreds;
    bool spkcacheCompressed = false;
    std::vector<float> fifo;
    std::int64_t fifoLength = 0;
    std::vector<float> fifoPreds;
};

// The 10 ms speaker probabilities of one chunk's valid core, frame-major.
struct Nemotron3ChunkResult {
    std::vector<float> probabilities;
    std::int64_t frameCount = 0;
    std::int64_t numSpeakers = Nemotron3Config::numSpeakers;
};

// Takes one model call's output into the streaming state: the chunk's valid
// core frames enter the FIFO, the FIFO's overflow moves into the speaker
// cache, and a cache that would exceed its capacity is compressed by a
// score-based per-speaker selection whose empty slots hold the model's
// learned silence embedding.
class Nemotron3StateUpdater {
public:
    Nemotron3StateUpdater(Nemotron3Config config, std::vector<float> silenceEmbedding);

    // chunkEmbeddings, chunkEncLength, predictions and highResPredictions
    // are one model output; lc and rc the chunk's contexts in encoder
    // frames. Output shorter than the model contract promises, or contexts
    // that do not fit the chunk, throw Nemotron3Error::inferenceFailed
    // before the state changes.
    Nemotron3ChunkResult update(Nemotron3StreamingState& state, std::span<const float> chunkEmbeddings,
                                std::int64_t chunkEncLength, std::span<const float> predictions,
                                std::span<const float> highResPredictions, std::int64_t lc, std::int64_t rc) const;

    // Compresses n > spkcacheLen frames (embeddings and predictions) into
    // spkcacheLen, in place: speaker by speaker, each block in time order
    // and ending with its silence rows, empty slots last.
    void compress(std::vector<float>& embeddings, std::vector<float>& predictions, std::int64_t frames) const;

    // Frame-major compression scores of n frames of predictions.
    std::vector<float> scores(std::span<const float> predictions, std::int64_t frames) const;

    const Nemotron3Config& config() const { return config_; }
    const std::vector<float>& silenceEmbedding() const { return silenceEmbedding_; }

private:
    Nemotron3Config config_;
    std::vector<float> silenceEmbedding_;
};

}  // namespace sonvex
