#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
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

/// Values per input of a call for a function of T rows.
struct LFM3AudioEncoderCallSizes {
    std::int64_t mel = 0;
    std::int64_t m1 = 0;
    std::int64_t m2 = 0;
    std::int64_t mask = 0;
};

/// Where a call's inputs are written as float16 bits: the model's own input
/// arrays, each of the call's size.
struct LFM3AudioEncoderCallArrays {
    std::span<std::uint16_t> mel;
    std::span<std::uint16_t> m1;
    std::span<std::uint16_t> m2;
    std::span<std::uint16_t> mask;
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
    /// The same calls written one after the other into `arrays` in half
    /// precision (the values plan() gives, converted), each followed by
    /// `run` with its real output rows before the next is written. Throws
    /// std::invalid_argument for arrays of another size than callSizes().
    void plan(const LFM3AudioMelBuffer& block, bool final, const LFM3AudioEncoderCallArrays& arrays,
              const std::function<void(std::int64_t outputRows)>& run);
    /// One call from the first `frames` frames of the block (at most 8T).
    LFM3AudioEncoderCall makeCall(const LFM3AudioMelBuffer& block, std::int64_t frames, bool final);

    LFM3AudioEncoderCallSizes callSizes() const noexcept;
    std::int64_t tokensPerCall() const noexcept { return tokensPerCall_; }
    std::int64_t tokens() const noexcept { return tokens_; }
    std::int64_t pendingFrames() const noexcept { return pending_.frames; }
    bool finished() const noexcept { return finished_; }
    const std::optional<std::vector<float>>& context() const noexcept { return context_; }

private:
    // Hands emit(frames, first, count, final) each call the block completes.
    template <typename Emit>
    void cut(const LFM3AudioMelBuffer& block, bool final, Emit&& emit);
    void makeCall(const LFM3AudioMelBuffer& block, std::int64_t first, std::int64_t frames, bool final,
                  LFM3AudioEncoderCall& call);
    // One call's inputs as floats or float16 bits; returns its real output rows.
    template <typename T>
    std::int64_t writeCall(const LFM3AudioMelBuffer& block, std::int64_t first, std::int64_t frames, bool final,
                           std::span<T> mel, std::span<T> m1, std::span<T> m2, std::span<T> mask);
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
