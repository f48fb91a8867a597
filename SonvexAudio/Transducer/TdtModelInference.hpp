#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/ML/MLFeatureProvider.hpp"
#include "Platform/ML/MLPredictionOptions.hpp"
#include "SonvexAudio/Transducer/ReusableJointInputProvider.hpp"

namespace platform::ml {
class MLModel;
}

namespace sonvex {

class EncoderStepArrays;
struct TdtDecoderState;

// What one joint step decided.
struct TdtJointOutput {
    std::int64_t tokenId = 0;
    float probability = 0;
    // An index into the configuration's duration bins.
    std::int64_t durationBin = 0;
    std::optional<std::vector<std::int64_t>> topKIds;
    std::optional<std::vector<float>> topKLogits;
};

// The arrays of one decode, made once and refilled by every step: the
// prediction network's token and length inputs, one encoder frame [1, H, 1]
// and one projection [1, 640, 1] (both 64-byte aligned, zero-cleared), the
// joint's three one-element output backings [1, 1, 1], and the joint input
// provider over the two step buffers. The decoder itself hands the joint its
// frame and projection in place (see runJoint) and binds each network's
// output backings once rather than per step.
struct TdtStepBuffers {
    explicit TdtStepBuffers(std::int64_t encoderHiddenSize);

    std::shared_ptr<platform::ml::MLMultiArray> targets;
    std::shared_ptr<platform::ml::MLMultiArray> targetLength;
    std::shared_ptr<platform::ml::MLMultiArray> encoderStep;
    std::shared_ptr<platform::ml::MLMultiArray> decoderStep;
    std::shared_ptr<platform::ml::MLMultiArray> tokenIdBacking;
    std::shared_ptr<platform::ml::MLMultiArray> tokenProbabilityBacking;
    std::shared_ptr<platform::ml::MLMultiArray> durationBacking;
    std::shared_ptr<ReusableJointInputProvider> jointInput;
    // The encoder step's data and its stride along the hidden axis.
    float* encoderStepPointer = nullptr;
    std::int64_t encoderStepStride = 1;
    // What the joint reads as "decoder_step": the projection last prepared
    // with decoderStepInPlace, else the decoder step buffer.
    std::shared_ptr<platform::ml::MLMultiArray> projection;
    // The joint's options: the three backings, bound for the whole decode.
    platform::ml::MLPredictionOptions jointOptions;
    // The state arrays the prediction options back "h_out" and "c_out" with
    // now (null: no backings), once `predictionBackingsKnown`.
    const platform::ml::MLMultiArray* boundHiddenState = nullptr;
    const platform::ml::MLMultiArray* boundCellState = nullptr;
    bool predictionBackingsKnown = false;
};

// One prediction-network step and one joint step of a token-and-duration
// transducer, on the model contracts:
//
//   prediction network: "targets" int32 [1, 1], "target_length" int32 [1],
//     "h_in"/"c_in" float32 [layers, 1, 640] -> "decoder" float32
//     [1, 640, 1] or [1, 1, 640], "h_out"/"c_out";
//   joint: "encoder_step" float32 [1, H, 1], "decoder_step" float32
//     [1, 640, 1] -> "token_id" int32, "token_prob" float32, "duration" int32
//     (one element each), optionally "top_k_ids" int32 and "top_k_logits"
//     float32 (K each).
//
// Check failures throw ASRError::processingFailed with a fixed message; the
// runtime's own errors pass through unchanged. The options object belongs to
// one decode at a time; each prediction sets the output backings it needs.
struct TdtModelInference {
    std::shared_ptr<platform::ml::MLPredictionOptions> predictionOptions =
        std::make_shared<platform::ml::MLPredictionOptions>();

    // Runs the prediction network for `token` on the state. With `commit`
    // the network writes its new hidden and cell state into the state's own
    // arrays (output backings) and the state takes them; without, the
    // state's arrays are only read (for a projection of a token the state
    // already holds). Returns the prediction result.
    std::shared_ptr<platform::ml::MLFeatureProvider> runPredictionNetwork(std::int64_t token, TdtDecoderState& state,
                                                                          const platform::ml::MLModel& decoderModel,
                                                                          TdtStepBuffers& buffers, bool commit) const;

    // A result holding only "decoder" = the array; nothing runs.
    static std::shared_ptr<platform::ml::MLFeatureProvider> cachedStep(
        std::shared_ptr<platform::ml::MLMultiArray> projection);

    // The named array of a result, or processingFailed(message).
    static std::shared_ptr<platform::ml::MLMultiArray> requireMultiArray(const platform::ml::MLFeatureProvider& result,
                                                                         std::string_view name,
                                                                         const std::string& message);

    // Copies the 640 projection values of a [1, 640, 1] or [1, 1, 640]
    // float32 "decoder" output into `destination` (float32 [1, 640, 1]),
    // made aligned and zero-cleared when none is given; returns it.
    static std::shared_ptr<platform::ml::MLMultiArray> prepareDecoderStep(
        const platform::ml::MLMultiArray& source, std::shared_ptr<platform::ml::MLMultiArray> destination = nullptr);
    // The same projection as the joint's float32 [1, 640, 1] input without a
    // copy: the source itself when it has that shape, else a view of its
    // storage (which keeps it alive) read through its strides. The checks
    // and messages of prepareDecoderStep.
    static std::shared_ptr<platform::ml::MLMultiArray> decoderStepInPlace(
        const std::shared_ptr<platform::ml::MLMultiArray>& source);

    // One joint step at `frame`: the joint reads the frame's encoder step
    // array of the window (the frame in place, or in the window's time-major
    // copy) and the buffers' projection, and writes into the backings of the
    // buffers' joint options.
    TdtJointOutput runJoint(EncoderStepArrays& frames, std::int64_t frame, const platform::ml::MLModel& jointModel,
                            TdtStepBuffers& buffers, bool wantsTopK) const;
    // The same into `output`, whose top-K lists keep their storage from one
    // step to the next.
    void runJoint(EncoderStepArrays& frames, std::int64_t frame, const platform::ml::MLModel& jointModel,
                  TdtStepBuffers& buffers, bool wantsTopK, TdtJointOutput& output) const;

    // The checks of a joint result: the three single values, then (when
    // asked) the top-K pair.
    static TdtJointOutput readJointOutput(const platform::ml::MLFeatureProvider& result, bool wantsTopK);
    // The top-K pair of a joint result into `output` (its lists refilled in
    // place): both or neither, of one length.
    static void readTopK(const platform::ml::MLFeatureProvider& result, TdtJointOutput& output);

    // Every element of a named int32 / float32 output in index order (read
    // through its strides); nothing when the output is missing or not an
    // array; processingFailed("Expected Int32 for <name>, got <type code>")
    // for another element type.
    static std::optional<std::vector<std::int64_t>> readInt32Array(const platform::ml::MLFeatureProvider& result,
                                                                   std::string_view name);
    static std::optional<std::vector<float>> readFloat32Array(const platform::ml::MLFeatureProvider& result,
                                                              std::string_view name);
};

// The duration in frames of a duration-bin index; processingFailed("Duration
// bin index out of range: <index>") outside the bins.
std::int64_t durationFrames(std::int64_t bin, const std::vector<int>& durationBins);

}  // namespace sonvex
