#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "SonvexAudio/StreamingRecognition/NemotronMelExtractor.hpp"

namespace platform::ml {
class MLModel;
class MLMultiArray;
}  // namespace platform::ml

namespace sonvex {

class Tokenizer;
struct NemotronStreamingConfig;

// The per-chunk work of the English Nemotron recogniser, free of the
// recogniser's own state: a chunk starts from the states it is given and
// returns the states it ends with, so the recogniser lands a chunk whole or
// not at all.
namespace NemotronChunkDecoding {

// The loaded model folder; never changes once made.
struct Models {
    NemotronMelExtractor melExtractor;
    std::shared_ptr<const platform::ml::MLModel> encoder;
    std::shared_ptr<const platform::ml::MLModel> decoder;
    std::shared_ptr<const platform::ml::MLModel> joint;
    // When present, each decoding step is this one prediction.
    std::shared_ptr<const platform::ml::MLModel> decoderJoint;
    std::shared_ptr<const Tokenizer> tokenizer;
};

// What carries from chunk to chunk.
struct States {
    std::shared_ptr<platform::ml::MLMultiArray> cacheChannel;
    std::shared_ptr<platform::ml::MLMultiArray> cacheTime;
    std::shared_ptr<platform::ml::MLMultiArray> cacheLen;
    // The last mel frames of the chunk before; none at a stream's start.
    std::shared_ptr<platform::ml::MLMultiArray> melCache;
    std::shared_ptr<platform::ml::MLMultiArray> hState;
    std::shared_ptr<platform::ml::MLMultiArray> cState;
    std::int32_t lastToken = 0;

    bool complete() const noexcept { return cacheChannel && cacheTime && cacheLen && hState && cState; }
};

struct ChunkResult {
    States states;
    // Emitted ids and the frame of each within the chunk.
    std::vector<std::int64_t> tokenIds;
    std::vector<std::int64_t> tokenFrames;
    // Encoder frames of the chunk.
    std::int64_t frames = 0;
    // The encoder's outputs other than its caches, when asked for.
    std::map<std::string, std::shared_ptr<platform::ml::MLMultiArray>> tapOutputs;
};

// Zero caches with a cache length of 1, no carried mel, zero LSTM state of
// [layers, 1, hidden], the blank as last token.
States freshStates(const NemotronStreamingConfig& config);

// The encoder's "mel" input [1, mels, totalMelFrames]: the carried frames
// from frame 0, the chunk's first frames from frame preEncodeCache on (as
// many as fit), zeros elsewhere.
std::shared_ptr<platform::ml::MLMultiArray> buildEncoderMel(const platform::ml::MLMultiArray& chunkMel,
                                                            const platform::ml::MLMultiArray* melCache,
                                                            const NemotronStreamingConfig& config);
// The last min(F, preEncodeCache) frames of the chunk's mel [1, mels, F].
std::shared_ptr<platform::ml::MLMultiArray> melCacheTail(const platform::ml::MLMultiArray& chunkMel,
                                                         const NemotronStreamingConfig& config);

// Runs one chunk of chunkSamples samples from `start`. Fails with
// ASRError::processingFailed for a missing or unreadable output, or with a
// model's own failure; nothing of `start` changes.
ChunkResult decodeChunk(const Models& models, const NemotronStreamingConfig& config, const States& start,
                        std::span<const float> samples, bool wantsEncoderOutputs);

// Whether the encoder gives anything but zeros for a fixed probe input from
// fresh caches. ASRError::processingFailed without an "encoded" output.
bool probeEncoder(const Models& models, const NemotronStreamingConfig& config);

}  // namespace NemotronChunkDecoding
}  // namespace sonvex
