#pragma once

#include <cstdint>
#include <span>

#include "SonvexAudio/Core/Math/Matrix.hpp"

namespace platform::ml {
class MLMultiArray;
}

namespace sonvex {

// The first `frames` frames of the encoder output ([1, ≥ frames, ≥ width]),
// `width` values each, read through the array's strides whatever its element
// type. A smaller array throws ASRError::processingFailed naming "enc_out"
// and its shape.
Matrix<float> encoderFrameRows(const platform::ml::MLMultiArray& encoderOutput, std::int64_t frames,
                               std::int64_t width);

// Continuous integrate-and-fire: the frames (rows of `hidden`) weighted by
// `alphas` (one per row) are summed until the weight reaches 1, which fires
// one acoustic embedding; the frame that crosses splits its weight between
// the token it completes and the next. After the last frame a tail weight of
// 0.45 fires a nearly complete last token. A frame fires at most once. All in
// 32-bit floats. Returns one row per fired token. A NaN or infinite weight
// among the frames used throws ASRError::processingFailed naming "alphas"
// and the frame.
Matrix<float> cifIntegrateAndFire(MatrixView<const float> hidden, std::span<const float> alphas);

}  // namespace sonvex
