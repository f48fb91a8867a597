#pragma once

#include <cstdint>
#include <memory>
#include <span>

namespace platform::ml {
class MLModel;
class MLMultiArray;
class MLPredictionOptions;
}  // namespace platform::ml

namespace sonvex {

// An output backing that has a model write its "encoder" output [1, hidden,
// time] time-major: each frame's hidden values side by side, frames one
// after another. The model copies its result out into whatever array it is
// given, so the layout costs no pass of its own, and the decoder then reads
// every frame in place where a channels-first output would have to be
// transposed first (EncoderFrameView reads either layout, by its strides).
//
// Nothing when the model's "encoder" output is not a float32 [1, hidden, T]
// of a declared shape that every prediction gives (an input of flexible
// shape could change it): the output is then left as the model makes it.
//
// The backing lies in `storage` when that is large enough (the caller keeps
// it past the backing; it may hold an input of the same prediction, as
// outputs are written after the run), else in storage of the runtime's pool.
std::shared_ptr<platform::ml::MLMultiArray> makeTimeMajorEncoderBacking(const platform::ml::MLModel& model,
                                                                        std::int64_t hiddenSize,
                                                                        std::span<float> storage = {});

// `options` with a time-major "encoder" backing added when the model allows
// one (makeTimeMajorEncoderBacking), else `options` unchanged.
platform::ml::MLPredictionOptions withTimeMajorEncoderOutput(const platform::ml::MLPredictionOptions& options,
                                                             const platform::ml::MLModel& model,
                                                             std::int64_t hiddenSize, std::span<float> storage = {});

}  // namespace sonvex
