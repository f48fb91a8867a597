#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform::ml {
class MLMultiArray;
}

namespace sonvex {

// A read-only view of one window's encoder output, [1, hidden, time] or
// [1, time, hidden] with any strides, that hands out one frame's hidden
// vector at a time without rearranging the whole output. Checked once when
// made; holds the array for as long as it lives.
class EncoderFrameView {
public:
    // Throws ASRError::processingFailed for a shape that is not rank 3, a
    // batch other than 1, neither axis of the expected width, no frames, or
    // an element type other than float32.
    EncoderFrameView(std::shared_ptr<platform::ml::MLMultiArray> encoderOutput, std::int64_t validLength,
                     std::int64_t expectedHiddenSize);

    // Copies the frame's hiddenSize() values to `destination`, one every
    // `destinationStride` floats (room for (hiddenSize - 1) * stride + 1
    // floats is the caller's to provide). Throws ASRError::processingFailed
    // for a frame outside 0 ..< count() and strides the copy cannot take.
    void copyFrame(std::int64_t index, float* destination, std::int64_t destinationStride) const;
    // The frame as a float32 [1, hiddenSize, 1] array over the output itself,
    // read through the output's strides: a model that takes it copies the
    // frame once, straight from the output. The array keeps the output
    // alive. Checks as copyFrame does; nullptr when the layout cannot be
    // described without a negative stride (copy the frame instead).
    std::shared_ptr<platform::ml::MLMultiArray> frameInPlace(std::int64_t index) const;
    // Copies frames first ..< first + frames into `destination`, each as
    // hiddenSize() contiguous values, `frameStride` floats after the one
    // before (at least hiddenSize(); room for (frames - 1) x frameStride +
    // hiddenSize() floats). The output is read in small tiles, so each of its
    // cache lines is fetched once however the frames lie in it. Checks as
    // copyFrame does, for the first and the last frame.
    void copyFrames(std::int64_t first, std::int64_t frames, float* destination, std::int64_t frameStride) const;

    std::int64_t hiddenSize() const noexcept { return hiddenSize_; }
    // Frames that may be read: min(time axis, valid length), at least 1.
    std::int64_t count() const noexcept { return count_; }
    const std::shared_ptr<platform::ml::MLMultiArray>& array() const noexcept { return array_; }
    std::int64_t timeAxis() const noexcept { return timeAxis_; }
    std::int64_t hiddenAxis() const noexcept { return hiddenAxis_; }
    std::int64_t timeStride() const noexcept { return timeStride_; }
    std::int64_t hiddenStride() const noexcept { return hiddenStride_; }
    std::int64_t timeBaseOffset() const noexcept { return timeBaseOffset_; }
    const float* basePointer() const noexcept { return basePointer_; }

    // "[1, 188, 1024]": a shape as the messages write it.
    static std::string shapeText(const std::vector<std::int64_t>& shape);

    // Where frame `index` starts, counted in floats from basePointer(), after
    // the checks every read makes: the index, then the hidden stride.
    std::int64_t checkedFrameOffset(std::int64_t index) const;

private:
    std::int64_t hiddenSize_ = 0;
    std::int64_t count_ = 0;
    std::shared_ptr<platform::ml::MLMultiArray> array_;
    std::int64_t timeAxis_ = 2;
    std::int64_t hiddenAxis_ = 1;
    std::int64_t timeStride_ = 0;
    std::int64_t hiddenStride_ = 0;
    std::int64_t timeBaseOffset_ = 0;
    const float* basePointer_ = nullptr;
};

}  // namespace sonvex
