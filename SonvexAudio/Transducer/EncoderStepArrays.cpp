#include "SonvexAudio/Transducer/EncoderStepArrays.hpp"

#include <algorithm>
#include <new>

#include "Platform/ML/ArrayStoragePool.hpp"
#include "Platform/ML/MLMultiArray.hpp"
#include "SonvexAudio/Transducer/EncoderFrameView.hpp"

namespace sonvex {

namespace ArrayStoragePool = platform::ml::ArrayStoragePool;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;

namespace {

// Frames copied together: one cache line of a channels-first output holds 16
// consecutive frames of one hidden index.
constexpr std::int64_t framesPerTile = 16;

}  // namespace

EncoderStepArrays::EncoderStepArrays(const EncoderFrameView& view)
    : view_(view),
      inPlace_(view.hiddenStride() == 1),
      arrays_(static_cast<std::size_t>(view.count())),
      copiedTiles_(static_cast<std::size_t>((view.count() + framesPerTile - 1) / framesPerTile), false) {}

EncoderStepArrays::~EncoderStepArrays() = default;

const std::shared_ptr<MLMultiArray>& EncoderStepArrays::at(std::int64_t frame) {
    (void)view_.checkedFrameOffset(frame);
    auto& array = arrays_[static_cast<std::size_t>(frame)];
    if (array) return array;
    if (inPlace_) {
        // The view holds the output for as long as this object may be used.
        const std::int64_t stride = view_.hiddenStride();
        array = std::make_shared<MLMultiArray>(
            const_cast<float*>(view_.basePointer()) + view_.checkedFrameOffset(frame),
            std::vector<std::int64_t>{1, view_.hiddenSize(), 1}, MLMultiArrayDataType::float32,
            std::vector<std::int64_t>{view_.hiddenSize() * stride, stride, 1}, nullptr);
        return array;
    }
    const std::int64_t hidden = view_.hiddenSize();
    // Frames one cache line more than their width apart: 1024 values wide
    // they would be exactly 4 KiB apart, where the stores of a block to
    // consecutive frames all fall on one cache set and alias its loads.
    const std::int64_t frameStride = hidden + 16;
    if (!timeMajor_) {
        // Storage from the runtime's pool: a window's copy is made and
        // dropped once per decode, and it need not be cleared.
        const std::size_t bytes =
            (static_cast<std::size_t>(view_.count() * frameStride) * sizeof(float) + 63) / 64 * 64;
        void* storage = ArrayStoragePool::take(bytes);
        if (storage == nullptr) throw std::bad_alloc();
        timeMajor_ = std::make_shared<MLMultiArray>(
            storage, std::vector<std::int64_t>{view_.count(), hidden}, MLMultiArrayDataType::float32,
            std::vector<std::int64_t>{frameStride, 1}, [bytes](void* block) { ArrayStoragePool::give(block, bytes); },
            bytes);
    }
    float* frames = timeMajor_->data<float>();
    const std::int64_t tile = frame / framesPerTile;
    if (!copiedTiles_[static_cast<std::size_t>(tile)]) {
        const std::int64_t first = tile * framesPerTile;
        const std::int64_t count = std::min(framesPerTile, view_.count() - first);
        view_.copyFrames(first, count, frames + first * frameStride, frameStride);
        copiedTiles_[static_cast<std::size_t>(tile)] = true;
    }
    array =
        std::make_shared<MLMultiArray>(frames + frame * frameStride, std::vector<std::int64_t>{1, hidden, 1},
                                       MLMultiArrayDataType::float32, std::vector<std::int64_t>{hidden, 1, 1}, nullptr);
    return array;
}

}  // namespace sonvex
