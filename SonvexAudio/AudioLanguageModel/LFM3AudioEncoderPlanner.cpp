#include "SonvexAudio/AudioLanguageModel/LFM3AudioEncoderPlanner.hpp"

#include <algorithm>
#include <stdexcept>

namespace sonvex {

namespace {

constexpr std::int64_t bands = LFM3AudioMelBuffer::bands;

// 1 over the positions a subsampling by 2^shift keeps of `length` real
// columns starting at `start`, clipped to the array.
void writeValidityMask(std::vector<float>& mask, std::int64_t size, std::int64_t start, std::int64_t length,
                       int shift) {
    mask.assign(static_cast<std::size_t>(size), 0.0f);
    const std::int64_t step = std::int64_t{1} << shift;
    const std::int64_t from = start / step;
    const std::int64_t to = std::min(size, from + (length + step - 1) / step);
    for (std::int64_t i = from; i < to; ++i) mask[i] = 1.0f;
}

}  // namespace

LFM3AudioEncoderPlanner::LFM3AudioEncoderPlanner(std::int64_t tokensPerCall, std::int64_t fifo, std::int64_t window)
    : tokensPerCall_(tokensPerCall), fifo_(fifo), window_(window) {
    if (tokensPerCall < 1 || fifo < 0 || window < 1) {
        throw std::invalid_argument("encoder planner needs at least one row per call and a window");
    }
}

std::vector<LFM3AudioEncoderCall> LFM3AudioEncoderPlanner::plan(const LFM3AudioMelBuffer& block, bool final) {
    std::vector<LFM3AudioEncoderCall> calls;
    plan(block, final, calls);
    return calls;
}

void LFM3AudioEncoderPlanner::plan(const LFM3AudioMelBuffer& block, bool final,
                                   std::vector<LFM3AudioEncoderCall>& calls) {
    std::size_t made = 0;
    // The next call, in the first element not yet written.
    const auto next = [&]() -> LFM3AudioEncoderCall& {
        if (made == calls.size()) calls.emplace_back();
        return calls[made++];
    };
    if (finished_) {
        calls.resize(0);
        return;
    }
    // With nothing pending the block is read where it is.
    const bool inPlace = pending_.frames == 0;
    if (!inPlace) pending_.append(block);
    const LFM3AudioMelBuffer& frames = inPlace ? block : pending_;
    const std::int64_t perCall = framesPerRow * tokensPerCall_;
    std::int64_t first = 0;
    while (frames.frames - first >= perCall) {
        if (frames.frames - first == perCall && final) break;
        makeCall(frames, first, perCall, false, next());
        first += perCall;
    }
    if (!final) {
        if (inPlace || first > 0) pending_ = frames.slice(first, frames.frames);
        calls.resize(made);
        return;
    }
    if (frames.frames - first > 0 || made == 0) makeCall(frames, first, frames.frames - first, true, next());
    calls.resize(made);
    pending_ = {};
    finished_ = true;
}

LFM3AudioEncoderCall LFM3AudioEncoderPlanner::makeCall(const LFM3AudioMelBuffer& block, std::int64_t frames,
                                                       bool final) {
    LFM3AudioEncoderCall call;
    makeCall(block, 0, frames, final, call);
    return call;
}

void LFM3AudioEncoderPlanner::makeCall(const LFM3AudioMelBuffer& block, std::int64_t first, std::int64_t n, bool final,
                                       LFM3AudioEncoderCall& call) {
    const std::int64_t t = tokensPerCall_;
    const std::int64_t columns = framesPerRow * t + contextFrames;
    if (n < 0 || n > framesPerRow * t || first < 0 || first + n > block.frames) {
        throw std::invalid_argument("an encoder call holds at most 8 frames per row of the block's frames");
    }
    // Every value is written once: context (or zeros), frames, zeros after them.
    call.mel.resize(static_cast<std::size_t>(bands * columns));
    for (std::int64_t b = 0; b < bands; ++b) {
        float* row = call.mel.data() + b * columns;
        if (context_) {
            std::copy_n(context_->begin() + b * contextFrames, contextFrames, row);
        } else {
            std::fill_n(row, contextFrames, 0.0f);
        }
        std::copy_n(block.data.begin() + b * block.frames + first, n, row + contextFrames);
        std::fill(row + contextFrames + n, row + columns, 0.0f);
    }

    const std::int64_t length = context_ ? n + contextFrames : n;
    const std::int64_t start = context_ ? 0 : contextFrames;
    writeValidityMask(call.m1, 4 * t + 4, start, length, 1);
    writeValidityMask(call.m2, 2 * t + 2, start, length, 2);
    call.outputRows = final ? (n + framesPerRow - 1) / framesPerRow : n / framesPerRow;

    const std::int64_t width = fifo_ + t;
    const std::int64_t held = std::min(tokens_, fifo_);
    call.mask.assign(static_cast<std::size_t>(t * width), maskedValue);
    for (std::int64_t i = 0; i < t; ++i) {
        // Row i (stream row p) sees the stream rows q = held + j - fifo with
        // 0 <= q, p - window < q <= p: one run of columns j.
        const std::int64_t p = held + i;
        const std::int64_t from = std::max<std::int64_t>(0, std::max<std::int64_t>(0, p - window_ + 1) - held + fifo_);
        const std::int64_t to = std::min(width, p - held + fifo_ + 1);
        if (from < to) std::fill(call.mask.begin() + i * width + from, call.mask.begin() + i * width + to, 0.0f);
    }

    if (call.outputRows >= 1) {
        // The 8 frames before the next call's first: taken from the old
        // context followed by this call's frames, zeros past their end.
        std::vector<float>& next = nextContext_;
        next.assign(static_cast<std::size_t>(bands * contextFrames), 0.0f);
        const std::int64_t from = framesPerRow * call.outputRows;
        for (std::int64_t b = 0; b < bands; ++b) {
            for (std::int64_t c = 0; c < contextFrames; ++c) {
                const std::int64_t index = from + c;  // in context ++ frames
                float value = 0.0f;
                if (index < contextFrames) {
                    if (context_) value = (*context_)[b * contextFrames + index];
                } else if (index - contextFrames < n) {
                    value = block.data[b * block.frames + first + index - contextFrames];
                }
                next[b * contextFrames + c] = value;
            }
        }
        if (context_) {
            context_->swap(next);
        } else {
            context_ = std::move(next);
            next = {};
        }
    }
    tokens_ += call.outputRows;
}

}  // namespace sonvex
