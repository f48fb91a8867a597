/*
 * Implements EncoderFrameView. The constructor works out which of the two trailing axes is hidden
 * and which is time, and records strides, frame count and base pointer once. Every read goes
 * through checkedFrameOffset. A frame can be copied alone with memmove or BLAS, or wrapped in
 * place as a strided array. copyFrames copies in blocks, transposing channels-first output and
 * tiling any other layout.
 */
#include "SonvexAudio/Transducer/EncoderFrameView.hpp"

#include <cblas.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "Platform/BLAS/Transpose.hpp"
#include "Platform/ML/MLMultiArray.hpp"
#include "SonvexAudio/Core/Results/ASRError.hpp"

namespace sonvex {

using platform::ml::MLMultiArrayDataType;

namespace {

// cblas_scopy takes int counts and increments, so each size is checked against the int32 range
// before it is narrowed.
bool fitsInt32(std::int64_t value) {
    return value >= std::numeric_limits<std::int32_t>::min() && value <= std::numeric_limits<std::int32_t>::max();
}

}  // namespace

std::string EncoderFrameView::shapeText(const std::vector<std::int64_t>& shape) {
    std::string text = "[";
    for (std::size_t index = 0; index < shape.size(); ++index) {
        if (index > 0) text += ", ";
        text += std::to_string(shape[index]);
    }
    return text + "]";
}

EncoderFrameView::EncoderFrameView(std::shared_ptr<platform::ml::MLMultiArray> encoderOutput, std::int64_t validLength,
                                   std::int64_t expectedHiddenSize)
    : array_(std::move(encoderOutput)) {
    const std::vector<std::int64_t>& shape = array_->shape();
    if (shape.size() != 3) throw ASRError::processingFailed("Invalid encoder output shape: " + shapeText(shape));
    if (shape[0] != 1) throw ASRError::processingFailed("Unsupported batch dimension: " + std::to_string(shape[0]));
    // The hidden axis is found by its width, with axis 1 tested first. With 1024 expected, [1,
    // 1024, 188] is channels-first with time on axis 2, and [1, 188, 1024] is time-major. If both
    // axes match, axis 1 is taken as hidden.
    if (shape[1] == expectedHiddenSize) {
        hiddenAxis_ = 1;
        timeAxis_ = 2;
    } else if (shape[2] == expectedHiddenSize) {
        hiddenAxis_ = 2;
        timeAxis_ = 1;
    } else {
        throw ASRError::processingFailed("Encoder hidden size mismatch: " + shapeText(shape) + ", expected " +
                                         std::to_string(expectedHiddenSize));
    }
    const std::vector<std::int64_t>& strides = array_->strides();
    timeStride_ = strides[static_cast<std::size_t>(timeAxis_)];
    hiddenStride_ = strides[static_cast<std::size_t>(hiddenAxis_)];
    // Frames past validLength are never read: a time axis of 188 with validLength 150 gives a
    // count of 150, and a validLength of 0 or less throws just below.
    count_ = std::min(shape[static_cast<std::size_t>(timeAxis_)], validLength);
    if (count_ < 1) throw ASRError::processingFailed("Encoder output has no frames");
    if (array_->dataType() != MLMultiArrayDataType::float32)
        throw ASRError::processingFailed("Unsupported encoder output type: " +
                                         std::string(platform::ml::toString(array_->dataType())));
    basePointer_ = array_->data<float>();
    // The runtime never makes negative strides; should one appear, frame 0
    // sits at the far end of the time axis.
    timeBaseOffset_ = timeStride_ < 0 ? -timeStride_ * (shape[static_cast<std::size_t>(timeAxis_)] - 1) : 0;
    hiddenSize_ = expectedHiddenSize;
}

std::int64_t EncoderFrameView::checkedFrameOffset(std::int64_t index) const {
    if (index < 0 || index >= count_)
        throw ASRError::processingFailed("Encoder frame index out of range: " + std::to_string(index));
    // Offsets count floats from basePointer_. With a time stride of -1024 over 188 frames, the
    // base offset is 1024 x 187 = 191488, so frame 0 reads there and frame 187 at 0.
    const std::int64_t offset = index * timeStride_ + timeBaseOffset_;
    if (hiddenStride_ == 0) throw ASRError::processingFailed("Invalid hidden stride: 0");
    return offset;
}

std::shared_ptr<platform::ml::MLMultiArray> EncoderFrameView::frameInPlace(std::int64_t index) const {
    const std::int64_t offset = checkedFrameOffset(index);
    if (hiddenStride_ < 0) return nullptr;
    // The joint only reads its inputs; the array holds the output, not a copy.
    float* frame = const_cast<float*>(basePointer_ + offset);
    // The no-op deleter frees nothing, but its capture of array_ holds the output for as long as
    // the new array lives. Strides are in elements: hidden 1024 with a hidden stride of 188 gives
    // {192512, 188, 1}.
    return std::make_shared<platform::ml::MLMultiArray>(
        frame, std::vector<std::int64_t>{1, hiddenSize_, 1}, MLMultiArrayDataType::float32,
        std::vector<std::int64_t>{hiddenSize_ * hiddenStride_, hiddenStride_, 1}, [owner = array_](void*) {});
}

void EncoderFrameView::copyFrame(std::int64_t index, float* destination, std::int64_t destinationStride) const {
    const std::int64_t offset = checkedFrameOffset(index);
    if (!fitsInt32(hiddenSize_)) throw ASRError::processingFailed("Hidden size exceeds supported range");
    if (!fitsInt32(hiddenStride_)) throw ASRError::processingFailed("Hidden stride exceeds supported range");
    if (!fitsInt32(destinationStride)) throw ASRError::processingFailed("Destination stride exceeds supported range");
    const float* source = basePointer_ + offset;
    // A contiguous source and destination take memmove, which allows overlap; when both are the
    // same pointer no copy is needed.
    if (hiddenStride_ == 1 && destinationStride == 1) {
        if (source != destination)
            std::memmove(destination, source, static_cast<std::size_t>(hiddenSize_) * sizeof(float));
        return;
    }
    cblas_scopy(static_cast<int>(hiddenSize_), source, static_cast<int>(hiddenStride_), destination,
                static_cast<int>(destinationStride));
}

void EncoderFrameView::copyFrames(std::int64_t first, std::int64_t frames, float* destination,
                                  std::int64_t frameStride) const {
    // Indices are contiguous, so checking the first and last covers every frame between them.
    if (frames <= 0) return;
    const std::int64_t offset = checkedFrameOffset(first);
    (void)checkedFrameOffset(first + frames - 1);
    const float* source = basePointer_ + offset;
    // Frames side by side (the channels-first output): a transpose of the
    // hidden rows.
    if (timeStride_ == 1 && hiddenStride_ > 0) {
        // A time stride of 1 means each of the hiddenSize_ rows holds its frames side by side,
        // with rows hiddenStride_ floats apart.
        platform::transposeFloat32(source, static_cast<std::size_t>(hiddenStride_), destination,
                                   static_cast<std::size_t>(frameStride), static_cast<std::size_t>(hiddenSize_),
                                   static_cast<std::size_t>(frames));
        return;
    }
    // Other layouts in tiles of 16 frames by 64 hidden
    // values. Frame by frame within a tile, each destination line is written
    // whole before the next (rows of a frame 4 KiB apart would otherwise
    // fight over a few cache sets), and the 64 source lines the tile reads
    // stay in the first-level cache for all its frames.
    constexpr std::int64_t frameTile = 16;
    constexpr std::int64_t hiddenTile = 64;
    // For example, 40 frames of 1024 give frame tiles 0-15, 16-31 and 32-39, each walked in 16
    // hidden blocks of 64; each value goes to destination + frame x frameStride + hidden.
    for (std::int64_t frame0 = 0; frame0 < frames; frame0 += frameTile) {
        const std::int64_t frameEnd = std::min(frames, frame0 + frameTile);
        for (std::int64_t hidden0 = 0; hidden0 < hiddenSize_; hidden0 += hiddenTile) {
            const std::int64_t hiddenEnd = std::min(hiddenSize_, hidden0 + hiddenTile);
            for (std::int64_t frame = frame0; frame < frameEnd; ++frame) {
                const float* values = source + frame * timeStride_;
                float* row = destination + frame * frameStride;
                for (std::int64_t hidden = hidden0; hidden < hiddenEnd; ++hidden)
                    row[hidden] = values[hidden * hiddenStride_];
            }
        }
    }
}

}  // namespace sonvex
