// The speculative-blank scan: windows of projected encoder frames scored
// against one prediction-network output, and the drain of each frame that
// answers a token.
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "Platform/ML/MLMultiArray.hpp"
#include "SonvexAudio/Core/ML/MLMultiArrayReading.hpp"
#include "SonvexAudio/Core/Results/ASRError.hpp"
#include "SonvexAudio/MultilingualRecognition/StreamingNemotronMultilingualAsrManager.hpp"

namespace sonvex {

using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;

namespace {

[[noreturn]] void failJoint() {
    throw ASRError::processingFailed(std::string(StreamingNemotronMultilingualAsrManager::speculativeJointFailure));
}

bool holdsFloats(const MLMultiArray& array) {
    return array.dataType() == MLMultiArrayDataType::float32 || array.dataType() == MLMultiArrayDataType::float16;
}

bool hasNoEmptyAxis(const MLMultiArray& array) {
    for (const std::int64_t dimension : array.shape())
        if (dimension < 1) return false;
    return true;
}

// The first of equal maxima, NaN below every number; 0 when every value is
// NaN.
std::int64_t firstMaximum(std::span<const float> row) {
    std::int64_t best = -1;
    for (std::size_t index = 0; index < row.size(); ++index) {
        const float value = row[index];
        if (std::isnan(value)) continue;
        if (best < 0 || value > row[static_cast<std::size_t>(best)]) best = static_cast<std::int64_t>(index);
    }
    return best < 0 ? 0 : best;
}

// From the blank at the most negative finite score, a value replacing the
// holder only when strictly greater (NaN never is).
std::int64_t maximumFromBlank(std::span<const float> row, std::int32_t blankIdx) {
    std::int64_t best = blankIdx;
    float bestScore = std::numeric_limits<float>::lowest();
    for (std::size_t index = 0; index < row.size(); ++index) {
        if (row[index] > bestScore) {
            best = static_cast<std::int64_t>(index);
            bestScore = row[index];
        }
    }
    return best;
}

}  // namespace

void StreamingNemotronMultilingualAsrManager::requireSpeculativeProjection(const MLMultiArray& projection,
                                                                           std::int64_t frameCount) {
    const auto& shape = projection.shape();
    if (!holdsFloats(projection) || shape.size() != 3 || shape[0] < 1 || shape[1] < frameCount ||
        shape[2] != speculativeProjectionWidth)
        failJoint();
}

void StreamingNemotronMultilingualAsrManager::fillSpeculativeWindow(MLMultiArray& window,
                                                                    const MLMultiArray& projection, std::int64_t start,
                                                                    std::int64_t count) {
    constexpr std::int64_t width = speculativeProjectionWidth;
    const auto& shape = window.shape();
    if (window.dataType() != MLMultiArrayDataType::float32 || shape.size() != 3 || shape[0] != 1 || shape[2] != width ||
        !window.isContiguous() || start < 0 || count < 0 || count > shape[1])
        failJoint();
    requireSpeculativeProjection(projection, 0);
    if (count > projection.shape()[1] - start) failJoint();
    float* rows = window.data<float>();
    const auto& strides = projection.strides();
    for (std::int64_t k = 0; k < count; ++k)
        readFloatRun(projection, (start + k) * strides[1], width, strides[2], rows + k * width);
    std::fill(rows + count * width, rows + shape[1] * width, 0.0f);
}

void StreamingNemotronMultilingualAsrManager::requireSpeculativeLogits(const MLMultiArray& logits, std::int64_t rows) {
    const auto& shape = logits.shape();
    if (!holdsFloats(logits) || shape.size() < 4 || !hasNoEmptyAxis(logits) || shape[1] < rows) failJoint();
}

StreamingNemotronMultilingualAsrManager::SpeculativeRow StreamingNemotronMultilingualAsrManager::readSpeculativeRow(
    const MLMultiArray& logits, std::int64_t row, std::int32_t blankIdx, std::vector<float>& scratch) {
    if (row < 0) failJoint();
    requireSpeculativeLogits(logits, row + 1);
    const std::int64_t vocabulary = logits.shape()[3];
    const std::int64_t start = row * logits.strides()[1];
    const std::int64_t step = logits.strides()[3];
    if (logits.dataType() == MLMultiArrayDataType::float32 && step == 1) {
        const std::span<const float> values(logits.data<float>() + start, static_cast<std::size_t>(vocabulary));
        return {values, firstMaximum(values)};
    }
    scratch.resize(static_cast<std::size_t>(vocabulary));
    readFloatRun(logits, start, vocabulary, step, scratch.data());
    const std::span<const float> values(scratch);
    return {values, maximumFromBlank(values, blankIdx)};
}

}  // namespace sonvex
