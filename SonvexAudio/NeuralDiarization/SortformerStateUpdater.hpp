#pragma once

#include "SonvexAudio/Core/Logging/AppLogger.hpp"
#include "SonvexAudio/NeuralDiarization/SortformerConfig.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace sonvex {

// The memory of the streaming Sortformer model between steps: a FIFO of the
// newest pre-encoder embedding frames and a speaker cache of older frames
// chosen so that every speaker stays represented. Embeddings are frame-major
// with preEncoderDims values per frame, predictions with numSpeakers.
struct SortformerStreamingState {
    explicit SortformerStreamingState(const SortformerConfig& config);

    // Empties everything, reserved room included. Build a new state before
    // the next update.
    void cleanup();

    std::vector<float> spkcache;
    std::int64_t spkcacheLength = 0;
    // Absent until the cache is compressed the first time.
    std::optional<std::vector<float>> spkcachePreds;
    std::vector<float> fifo;
    std::int64_t fifoLength = 0;
    // Absent until the first chunk.
    std::optional<std::vector<float>> fifoPreds;
    // Running mean of the embeddings of frames judged silent.
    std::vector<float> meanSilenceEmbedding;
    std::int64_t silenceFrameCount = 0;
};

// Predictions of one chunk's core (final) and right context (tentative).
struct StreamingUpdateResult {
    StreamingUpdateResult(std::vector<float> confirmed, std::vector<float> tentative, std::int64_t numSpeakers)
        : confirmed(std::move(confirmed)), tentative(std::move(tentative)), numSpeakers(numSpeakers) {}

    std::int64_t confirmedFrameCount() const { return static_cast<std::int64_t>(confirmed.size()) / numSpeakers; }
    std::int64_t tentativeFrameCount() const { return static_cast<std::int64_t>(tentative.size()) / numSpeakers; }

    std::vector<float> confirmed;
    std::vector<float> tentative;
    std::int64_t numSpeakers;
};

// Takes a model step's output into the streaming state: cuts out the chunk's
// confirmed and tentative predictions, pushes the core embeddings into the
// FIFO, moves the oldest FIFO frames into the speaker cache when the FIFO
// overflows, and compresses the cache back to its capacity by a score-based
// per-speaker selection.
class SortformerStateUpdater {
public:
    explicit SortformerStateUpdater(SortformerConfig config);

    // chunk: the chunk's embeddings (at least its valid frames); preds: the
    // model's predictions of the valid cache frames, the valid FIFO frames
    // and the chunk's frames; leftContext/rightContext in output frames.
    // Throws SortformerError (insufficientPredsLength,
    // insufficientChunkLength) before the state changes.
    StreamingUpdateResult streamingUpdate(SortformerStreamingState& state, std::span<const float> chunk,
                                          std::span<const float> preds, std::int64_t leftContext,
                                          std::int64_t rightContext) const;

    static std::vector<float> applySigmoid(std::span<const float> values);

    const SortformerConfig& config() const { return config_; }

    // The steps of an update, open for tests.
    void updateSilenceProfile(SortformerStreamingState& state, std::span<const float> embeddings,
                              std::span<const float> preds, std::int64_t frames) const;
    void compressSpeakerCache(SortformerStreamingState& state) const;
    // Frame-major scores of the predictions.
    std::vector<float> logPredScores(std::span<const float> preds) const;
    // Sets to -infinity the scores of non-speech entries, and the
    // non-positive ones of speakers with at least minPositive positive ones.
    void disableLowScores(std::span<const float> preds, std::vector<float>& scores, std::int64_t frames,
                          std::int64_t minPositive) const;
    // Adds boost to each speaker's count highest finite scores; among equal
    // scores the earlier frame goes first.
    void boostTopKScores(std::vector<float>& scores, std::int64_t frames, std::int64_t count, float boost) const;
    // Cache slots of the compressed cache: the frame of each slot, or none
    // for a slot filled with the silence mean. scores is frame-major over
    // frames rows, silence rows included.
    std::vector<std::optional<std::int64_t>> topKIndices(const std::vector<float>& scores, std::int64_t frames,
                                                         std::int64_t silenceFrames) const;

private:
    AppLogger logger_;
    SortformerConfig config_;
};

}  // namespace sonvex
