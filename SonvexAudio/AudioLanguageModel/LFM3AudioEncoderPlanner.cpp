/*
 * Slices a stream of mel frames into fixed-size encoder calls and writes each call's inputs. These
 * are the mel window with its left context, two subsampling validity masks and a sliding-window
 * attention mask. cut() decides the call boundaries and buffers frames that do not yet fill a
 * call. writeCall() fills one call's inputs as floats or float16 bits, then advances the carried
 * state: the 8-frame context and the count of rows emitted so far. Calls must be written in stream
 * order, since each depends on what the previous one left; after a final step every step does
 * nothing.
 */
#include "SonvexAudio/AudioLanguageModel/LFM3AudioEncoderPlanner.hpp"

#include <algorithm>
#include <stdexcept>
#include <type_traits>

#include "Platform/ML/Float16.hpp"

namespace sonvex {

namespace {

constexpr std::int64_t bands = LFM3AudioMelBuffer::bands;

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
    cut(block, final, [&](const LFM3AudioMelBuffer& frames, std::int64_t first, std::int64_t n, bool finalCall) {
        // The next call, in the first element not yet written.
        if (made == calls.size()) calls.emplace_back();
        makeCall(frames, first, n, finalCall, calls[made++]);
    });
    // Drops elements left over from a longer earlier step, so calls holds exactly this step's
    // calls.
    calls.resize(made);
}

template <typename Emit>
void LFM3AudioEncoderPlanner::cut(const LFM3AudioMelBuffer& block, bool final, Emit&& emit) {
    if (finished_) return;
    // With nothing pending the block is read where it is.
    const bool inPlace = pending_.frames == 0;
    // Frames left from earlier steps come first, so the new block is appended to them and cut from
    // the combined buffer.
    if (!inPlace) pending_.append(block);
    const LFM3AudioMelBuffer& frames = inPlace ? block : pending_;
    const std::int64_t perCall = framesPerRow * tokensPerCall_;
    std::int64_t first = 0;
    bool made = false;
    while (frames.frames - first >= perCall) {
        // An exactly full remainder on a final step is left for the final call below. With T = 12
        // (96 frames per call), a final 192 frames give one ordinary call and a final call of 96;
        // 200 frames give two ordinary calls and a final call of 8.
        if (frames.frames - first == perCall && final) break;
        emit(frames, first, perCall, false);
        made = true;
        first += perCall;
    }
    if (!final) {
        // Keeps the uncut tail for the next step; when pending_ was read and nothing was cut, it
        // already holds exactly that tail.
        if (inPlace || first > 0) pending_ = frames.slice(first, frames.frames);
        return;
    }
    // A final step emits at least one call, even of zero frames, unless it already emitted a call
    // and no frames remain.
    if (frames.frames - first > 0 || !made) emit(frames, first, frames.frames - first, true);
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
    const LFM3AudioEncoderCallSizes sizes = callSizes();
    call.mel.resize(static_cast<std::size_t>(sizes.mel));
    call.m1.resize(static_cast<std::size_t>(sizes.m1));
    call.m2.resize(static_cast<std::size_t>(sizes.m2));
    call.mask.resize(static_cast<std::size_t>(sizes.mask));
    call.outputRows = writeCall<float>(block, first, n, final, call.mel, call.m1, call.m2, call.mask);
}

LFM3AudioEncoderCallSizes LFM3AudioEncoderPlanner::callSizes() const noexcept {
    const std::int64_t t = tokensPerCall_;
    // The mel window is bands x (8T + 8); m1 and m2 hold that width halved and quartered, and the
    // mask has T rows of FIFO-plus-T columns. With T = 12 and FIFO 31 that is 104 columns per
    // band, then 52, 26 and 516.
    return {bands * (framesPerRow * t + contextFrames), 4 * t + 4, 2 * t + 2, t * (fifo_ + t)};
}

template <typename T>
std::int64_t LFM3AudioEncoderPlanner::writeCall(const LFM3AudioMelBuffer& block, std::int64_t first, std::int64_t n,
                                                bool final, std::span<T> mel, std::span<T> m1, std::span<T> m2,
                                                std::span<T> mask) {
    const std::int64_t t = tokensPerCall_;
    const std::int64_t columns = framesPerRow * t + contextFrames;
    if (n < 0 || n > framesPerRow * t || first < 0 || first + n > block.frames) {
        throw std::invalid_argument("an encoder call holds at most 8 frames per row of the block's frames");
    }
    const LFM3AudioEncoderCallSizes sizes = callSizes();
    if (std::ssize(mel) != sizes.mel || std::ssize(m1) != sizes.m1 || std::ssize(m2) != sizes.m2 ||
        std::ssize(mask) != sizes.mask) {
        throw std::invalid_argument("encoder call arrays of another size");
    }
    // Float values as they are, or as float16 bits, converted as the model's
    // inputs convert them.
    const auto copy = [](const float* from, std::int64_t count, T* to) {
        if constexpr (std::is_same_v<T, float>) {
            std::copy_n(from, count, to);
        } else {
            platform::ml::convertFloat32ToFloat16(from, to, static_cast<std::size_t>(count));
        }
    };
    const auto value = [](float v) -> T {
        if constexpr (std::is_same_v<T, float>) {
            return v;
        } else {
            return platform::ml::floatToHalfBits(v);
        }
    };
    const T zero = value(0.0f);

    // Every value is written once: context (or zeros), frames, zeros after them.
    for (std::int64_t b = 0; b < bands; ++b) {
        // block.data is band-major with block.frames values per band, so a call's frames are one
        // contiguous run in each band.
        T* row = mel.data() + b * columns;
        if (context_) {
            copy(context_->data() + b * contextFrames, contextFrames, row);
        } else {
            std::fill_n(row, contextFrames, zero);
        }
        copy(block.data.data() + b * block.frames + first, n, row + contextFrames);
        std::fill(row + contextFrames + n, row + columns, zero);
    }

    // 1 over the positions a subsampling by 2^shift keeps of `length` real
    // columns starting at `start`, clipped to the array.
    const std::int64_t length = context_ ? n + contextFrames : n;
    // Without context, the first 8 columns are padding and real columns begin at 8; with context
    // they begin at 0 and include it. For T = 12, no context and n = 20, m1 is 1 at positions 4 to
    // 13 and m2 at 2 to 6.
    const std::int64_t start = context_ ? 0 : contextFrames;
    const auto validity = [&](std::span<T> positions, int shift) {
        std::fill(positions.begin(), positions.end(), zero);
        const std::int64_t step = std::int64_t{1} << shift;
        const std::int64_t from = start / step;
        const std::int64_t to = std::min(std::ssize(positions), from + (length + step - 1) / step);
        if (from < to) std::fill(positions.begin() + from, positions.begin() + to, value(1.0f));
    };
    validity(m1, 1);
    validity(m2, 2);
    // A final call counts a partial row as real (20 frames give 3 rows); other calls count whole
    // rows only, T for a full call.
    const std::int64_t outputRows = final ? (n + framesPerRow - 1) / framesPerRow : n / framesPerRow;

    const std::int64_t width = fifo_ + t;
    // tokens_ counts rows emitted by earlier calls; held is how many of them the FIFO holds, at
    // most its length.
    const std::int64_t held = std::min(tokens_, fifo_);
    std::fill(mask.begin(), mask.end(), value(maskedValue));
    for (std::int64_t i = 0; i < t; ++i) {
        // Row i (stream row p) sees the stream rows q = held + j - fifo with
        // 0 <= q, p - window < q <= p: one run of columns j.
        const std::int64_t p = held + i;
        // With FIFO 31, window 32 and T = 12, row 0 of the first call (held 0) sees only column
        // 31, itself, and row 11 sees columns 31 to 42. Once held is 31, row 5 sees columns 5 to
        // 36: 32 rows ending at itself.
        const std::int64_t from = std::max<std::int64_t>(0, std::max<std::int64_t>(0, p - window_ + 1) - held + fifo_);
        const std::int64_t to = std::min(width, p - held + fifo_ + 1);
        if (from < to) std::fill(mask.begin() + i * width + from, mask.begin() + i * width + to, zero);
    }

    // With no real rows, the context is left as it was.
    if (outputRows >= 1) {
        // The 8 frames before the next call's first: taken from the old
        // context followed by this call's frames, zeros past their end.
        std::vector<float>& next = nextContext_;
        next.assign(static_cast<std::size_t>(bands * contextFrames), 0.0f);
        // The next context starts at the first frame no real row used. With 96 frames and 12 rows
        // it is frames 88 to 95; with a final 20 frames and 3 rows it is frames 16 to 19, then
        // zeros.
        const std::int64_t from = framesPerRow * outputRows;
        for (std::int64_t b = 0; b < bands; ++b) {
            for (std::int64_t c = 0; c < contextFrames; ++c) {
                const std::int64_t index = from + c;  // in context ++ frames
                float v = 0.0f;
                if (index < contextFrames) {
                    if (context_) v = (*context_)[b * contextFrames + index];
                } else if (index - contextFrames < n) {
                    v = block.data[b * block.frames + first + index - contextFrames];
                }
                next[b * contextFrames + c] = v;
            }
        }
        // Swapping keeps both buffers allocated for later calls. The first context is moved in
        // instead, and next is reset because a moved-from vector's contents are unspecified.
        if (context_) {
            context_->swap(next);
        } else {
            context_ = std::move(next);
            next = {};
        }
    }
    // Only real rows advance tokens_, which sets held for the next call's mask.
    tokens_ += outputRows;
    return outputRows;
}

void LFM3AudioEncoderPlanner::plan(const LFM3AudioMelBuffer& block, bool final,
                                   const LFM3AudioEncoderCallArrays& arrays,
                                   const std::function<void(std::int64_t outputRows)>& run) {
    cut(block, final, [&](const LFM3AudioMelBuffer& frames, std::int64_t first, std::int64_t n, bool finalCall) {
        // Each call is written into the shared arrays and run before cut() writes the next, so the
        // arrays hold one call at a time.
        run(writeCall<std::uint16_t>(frames, first, n, finalCall, arrays.mel, arrays.m1, arrays.m2, arrays.mask));
    });
}

}  // namespace sonvex
