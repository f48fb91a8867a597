#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "SonvexAudio/AudioLanguageModel/LFM3AudioLogMel.hpp"

namespace sonvex {

/// The inputs of one audio-encoder prediction for a function of T rows per
/// call.
struct LFM3AudioEncoderCall {
    /// 128 x (8T + 8), band-major: 8 context frames (zeros without context),
    /// then the call's frames, then zeros.
    std::vector<float> mel;
    /// 4T + 4 and 2T + 2 values: 1 where a position after the first (second)
    /// 2x subsampling holds real frames.
    std::vector<float> m1;
    std::vector<float> m2;
    /// T x (31 + T), row-major: 0 where a new row may attend to a FIFO slot
    /// or to one of the call's rows, -30000 elsewhere.
    std::vector<float> mask;
    /// How many of the T output rows are real.
    std::int64_t outputRows = 0;
};

/// Cuts a stream of mel frames into fixed-size encoder calls (8 frames per
/// row, T rows per call) with an 8-frame left context, subsampling masks and
/// a sliding-window attention mask over the encoder's 31-row FIFO.
class LFM3AudioEncoderPlanner {
public:
    static constexpr std::int64_t framesPerRow = 8;
    static constexpr std::int64_t contextFrames = 8;
    static constexpr float maskedValue = -30000.0f;

    /// Throws std::invalid_argument for T or a window below 1, or a negative FIFO.
    explicit LFM3AudioEncoderPlanner(std::int64_t tokensPerCall, std::int64_t fifo = 31, std::int64_t window = 32);

    /// Queues the block and returns the calls it completes. With `final` the
    /// rest becomes one last call (also when nothing is left and this step
    /// made no call); afterwards every step returns nothing.
    std::vector<LFM3AudioEncoderCall> plan(const LFM3AudioMelBuffer& block, bool final);
    /// The same into `calls`, whose elements' arrays are rewritten in place
    /// (a caller that keeps them between steps allocates nothing once they
    /// are large enough).
    void plan(const LFM3AudioMelBuffer& block, bool final, std::vector<LFM3AudioEncoderCall>& calls);
    /// One call from the first `frames` frames of the block (at most 8T).
    LFM3AudioEncoderCall makeCall(const LFM3AudioMelBuffer& block, std::int64_t frames, bool final);

    std::int64_t tokensPerCall() const noexcept { return tokensPerCall_; }
    std::int64_t tokens() const noexcept { return tokens_; }
    std::int64_t pendingFrames() const noexcept { return pending_.frames; }
    bool finished() const noexcept { return finished_; }
    const std::optional<std::vector<float>>& context() const noexcept { return context_; }

private:
    void makeCall(const LFM3AudioMelBuffer& block, std::int64_t first, std::int64_t frames, bool final,
                  LFM3AudioEncoderCall& call);
    // The next call's context is built here, then swapped with context_.
    std::vector<float> nextContext_;

    std::int64_t tokensPerCall_;
    std::int64_t fifo_;
    std::int64_t window_;
    LFM3AudioMelBuffer pending_;
    std::optional<std::vector<float>> context_;
    std::int64_t tokens_ = 0;
    bool finished_ = false;
};

}  // namespace sonvex
