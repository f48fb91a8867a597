#pragma once

// In-test transducer bundles: the counting prediction network of the tone
// kit over a plain slot table, and a joint that answers from a script. The
// test writes the encoder output itself (frame t carries t in hidden slot 0);
// the joint looks up (t, tokens fed so far) — the count the counting network
// puts into the projection's last slot — in a table stored in its weights, so
// every decoder case is a few rows of a script.

#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "Platform/ML/MLModel.hpp"
#include "Platform/ML/MLMultiArray.hpp"

namespace sonvex::testing {

// One answer of the scripted joint.
struct JointAnswer {
    std::int32_t token = 0;
    float probability = 0.9f;
    std::int32_t durationBin = 1;
    // K entries each when the joint has top-K outputs (missing ones pad with
    // the blank and a low logit).
    std::vector<std::int32_t> topKIds = {};
    std::vector<float> topKLogits = {};
};

class JointScript {
public:
    // `frames` frames, counts of fed tokens 0 ..< `feeds` (larger counts read
    // the last row), every cell answering `fallback`.
    JointScript(std::int64_t frames, std::int64_t feeds, JointAnswer fallback);
    // Every count at frame t.
    JointScript& at(std::int64_t frame, const JointAnswer& answer);
    // Count n at frame t.
    JointScript& at(std::int64_t frame, std::int64_t fed, const JointAnswer& answer);

    std::int64_t frames() const { return frames_; }
    std::int64_t feeds() const { return feeds_; }
    const JointAnswer& answer(std::int64_t frame, std::int64_t fed) const;

private:
    std::int64_t frames_;
    std::int64_t feeds_;
    std::vector<JointAnswer> cells_;
};

// How a scripted joint breaks its contract, for the messages.
enum class JointFault {
    none,
    onlyTopKIds,     // "top_k_ids" without "top_k_logits"
    topKIdsAsFloat,  // "top_k_ids" as float32
    fewerLogits,     // K ids, K - 1 logits
    wideTokenId,     // "token_id" of [1, 1, 2]
};

// "encoder_step" [1, hidden, 1], "decoder_step" [1, 640, 1] -> the script's
// "token_id", "token_prob", "duration" [1, 1, 1] and, with topK > 0,
// "top_k_ids" / "top_k_logits" [1, 1, K].
std::shared_ptr<platform::ml::MLModel> scriptedJoint(const JointScript& script, std::int64_t hidden,
                                                     std::int64_t topK = 0, JointFault fault = JointFault::none);

// The tone kit's counting network over slots id % 600 for ids 0 ... blankId
// (the blank in slot 638).
std::shared_ptr<platform::ml::MLModel> countingNetwork(std::int64_t layers, std::int32_t blankId);
// Its slot of an id.
std::int64_t countingSlot(std::int64_t id, std::int32_t blankId);
// How often the state's cell array (layer 0) saw the id fed, and all feeds.
std::int64_t timesFed(const platform::ml::MLMultiArray& cellState, std::int64_t id, std::int32_t blankId);
std::int64_t totalFed(const platform::ml::MLMultiArray& cellState);

// A prediction network whose "decoder" output has the given shape (zeros).
std::shared_ptr<platform::ml::MLModel> projectionOfShape(std::vector<std::int64_t> shape, std::int64_t layers = 2);

// [1, hidden, frames] float32 with frame t carrying t in hidden slot 0.
std::shared_ptr<platform::ml::MLMultiArray> countingEncoderOutput(std::int64_t hidden, std::int64_t frames);

}  // namespace sonvex::testing
