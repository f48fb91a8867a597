#include "SonvexAudio/Transducer/TimeMajorEncoderOutput.hpp"

#include <new>
#include <vector>

#include "Platform/ML/ArrayStoragePool.hpp"
#include "Platform/ML/MLModel.hpp"
#include "Platform/ML/MLMultiArray.hpp"
#include "Platform/ML/MLPredictionOptions.hpp"

namespace sonvex {

namespace ArrayStoragePool = platform::ml::ArrayStoragePool;
using platform::ml::MLFeatureType;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;
using platform::ml::MLMultiArrayShapeConstraintType;

namespace {

constexpr char encoderOutputName[] = "encoder";

}  // namespace

std::shared_ptr<MLMultiArray> makeTimeMajorEncoderBacking(const platform::ml::MLModel& model, std::int64_t hiddenSize,
                                                          std::span<float> storage) {
    const auto& description = model.modelDescription();
    // Fixed inputs give the declared output shapes, which the runtime checks
    // when it loads the model.
    for (const auto& [name, input] : description.inputDescriptionsByName) {
        if (input.type != MLFeatureType::multiArray) continue;
        if (!input.multiArrayConstraint ||
            input.multiArrayConstraint->shapeConstraint.type != MLMultiArrayShapeConstraintType::unspecified)
            return nullptr;
    }
    const auto output = description.outputDescriptionsByName.find(encoderOutputName);
    if (output == description.outputDescriptionsByName.end() || !output->second.multiArrayConstraint) return nullptr;
    const auto& constraint = *output->second.multiArrayConstraint;
    const std::vector<std::int64_t>& shape = constraint.shape;
    if (constraint.dataType != MLMultiArrayDataType::float32 || shape.size() != 3 || shape[0] != 1 ||
        shape[1] != hiddenSize || hiddenSize < 1 || shape[2] < 1)
        return nullptr;
    const std::int64_t frames = shape[2];
    // Frames one cache line more than their width apart: 1024 values wide
    // they would be exactly 4 KiB apart, where the stores of a transpose to
    // consecutive frames all fall on one cache set.
    const std::int64_t frameStride = hiddenSize + 16;
    const std::size_t bytes = (static_cast<std::size_t>(frames * frameStride) * sizeof(float) + 63) / 64 * 64;
    const std::vector<std::int64_t> strides{frames * frameStride, 1, frameStride};
    if (bytes <= storage.size_bytes()) {
        return std::make_shared<MLMultiArray>(storage.data(), std::vector<std::int64_t>{1, hiddenSize, frames},
                                              MLMultiArrayDataType::float32, strides, MLMultiArray::Deallocator{},
                                              storage.size_bytes());
    }
    // Storage from the runtime's pool: a window's output is made and dropped
    // once per decode, and it need not be cleared (the model writes every
    // element; the padding between frames is never read).
    void* block = ArrayStoragePool::take(bytes);
    if (block == nullptr) throw std::bad_alloc();
    return std::make_shared<MLMultiArray>(
        block, std::vector<std::int64_t>{1, hiddenSize, frames}, MLMultiArrayDataType::float32, strides,
        [bytes](void* pooled) { ArrayStoragePool::give(pooled, bytes); }, bytes);
}

platform::ml::MLPredictionOptions withTimeMajorEncoderOutput(const platform::ml::MLPredictionOptions& options,
                                                             const platform::ml::MLModel& model,
                                                             std::int64_t hiddenSize, std::span<float> storage) {
    platform::ml::MLPredictionOptions changed = options;
    if (options.outputBackings().contains(encoderOutputName)) return changed;
    auto backing = makeTimeMajorEncoderBacking(model, hiddenSize, storage);
    if (!backing) return changed;
    auto backings = options.outputBackings();
    backings.emplace(encoderOutputName, std::move(backing));
    changed.setOutputBackings(std::move(backings));
    return changed;
}

}  // namespace sonvex
