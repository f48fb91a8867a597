/*
 * Turns the Paraformer encoder output into dense per-frame rows, then turns those rows into one
 * acoustic embedding per token. encoderFrameRows checks the array's shape and copies the first
 * frames through its strides. cifIntegrateAndFire then walks those rows with the CIF weights. It
 * keeps a running weighted sum and emits it as a row each time the running weight reaches the
 * threshold. The manager calls the two in this order, after the CIF model has produced the
 * weights.
 */
#include "SonvexAudio/OtherRecognition/ParaformerCif.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "Platform/ML/MLMultiArray.hpp"
#include "SonvexAudio/Core/Results/ASRError.hpp"
#include "SonvexAudio/OtherRecognition/ParaformerConfig.hpp"
#include "SonvexAudio/OtherRecognition/StackedFeatureArrays.hpp"

namespace sonvex {

Matrix<float> encoderFrameRows(const platform::ml::MLMultiArray& encoderOutput, std::int64_t frames,
                               std::int64_t width) {
    const auto& shape = encoderOutput.shape();
    // Only the leading frames and columns are read, so an array padded to a larger bucket passes.
    // Only batch 0 is read.
    if (shape.size() != 3 || shape[0] < 1 || shape[1] < frames || shape[2] < width) {
        throw ASRError::processingFailed("Paraformer encoder `enc_out` has shape " +
                                         StackedFeatureArrays::shapeText(encoderOutput) + "; expected [1, " +
                                         std::to_string(frames) + " or more, " + std::to_string(width) + "]");
    }
    Matrix<float> rows(static_cast<std::size_t>(frames), static_cast<std::size_t>(width));
    const auto& strides = encoderOutput.strides();
    // Rows start at frame times stride 1 and step by stride 2, so arrays with padded strides are
    // still read in order.
    for (std::int64_t frame = 0; frame < frames; ++frame)
        StackedFeatureArrays::readRun(encoderOutput, frame * strides[1], width, strides[2],
                                      rows[static_cast<std::size_t>(frame)].data());
    return rows;
}

Matrix<float> cifIntegrateAndFire(MatrixView<const float> hidden, std::span<const float> alphas) {
    // With no rows, the width falls back to encoderDim, so an empty result still has the expected
    // column count.
    const std::size_t width =
        hidden.rows() > 0 ? hidden.columns() : static_cast<std::size_t>(ParaformerConfig::encoderDim);
    // Rows or weights beyond the shorter of the two are ignored.
    const std::size_t frames = std::min(hidden.rows(), alphas.size());
    // A NaN weight would fire nothing (text lost, "" as success) and an
    // infinite one every frame with NaN embeddings: neither is a weighing.
    for (std::size_t frame = 0; frame < frames; ++frame) {
        if (!std::isfinite(alphas[frame])) {
            throw ASRError::processingFailed("Paraformer CifAlphas `alphas` hold a non-finite weight at frame " +
                                             std::to_string(frame));
        }
    }
    std::vector<float> fired;
    std::vector<float> accumulated(width, 0.0f);
    float weight = 0.0f;
    for (std::size_t frame = 0; frame < frames; ++frame) {
        const float alpha = alphas[frame];
        const auto vector = hidden[frame];
        weight += alpha;
        // Example with alphas 0.6 and 0.7: frame 0 only accumulates 0.6·v0. At frame 1 the weight
        // reaches 1.3, so 0.4·v1 completes the token, 0.3·v1 starts the next one, and the weight
        // becomes 0.3.
        if (!(weight >= ParaformerConfig::cifThreshold)) {
            for (std::size_t k = 0; k < width; ++k) accumulated[k] += alpha * vector[k];
            continue;
        }
        const float remainder = weight - ParaformerConfig::cifThreshold;
        const float used = alpha - remainder;
        for (std::size_t k = 0; k < width; ++k) accumulated[k] += used * vector[k];
        fired.insert(fired.end(), accumulated.begin(), accumulated.end());
        const float left = alpha - used;
        // This is an assignment, not an addition: the accumulator restarts with only the crossing
        // frame's leftover share.
        for (std::size_t k = 0; k < width; ++k) accumulated[k] = left * vector[k];
        weight = remainder;
    }
    // A leftover of 0.6 plus 0.45 reaches 1 and fires. A leftover of 0.5 gives 0.95, so that
    // partial embedding is dropped. No frames at all leave 0.45, which fires nothing.
    if (weight + ParaformerConfig::cifTailThreshold >= ParaformerConfig::cifThreshold)
        fired.insert(fired.end(), accumulated.begin(), accumulated.end());
    // fired holds whole rows only, so dividing by the width gives the token count.
    const std::size_t tokens = width > 0 ? fired.size() / width : 0;
    return Matrix<float>(tokens, width, std::move(fired));
}

}  // namespace sonvex
