/*
 * Runs greedy transducer decoding. runDecoder advances the prediction network by one token, and
 * encoderStep cuts out one encoder frame. decode loops over frames, asking the joint model for
 * tokens until it returns the blank or the per-frame limit is reached. The carried state is the
 * hidden and cell arrays plus the last token. decode works on local copies and writes them back
 * only after the whole range succeeds, so a throw leaves the members unchanged.
 */
#include "SonvexAudio/StreamingRecognition/UnifiedRnntDecoder.hpp"

#include <algorithm>

#include "Platform/ML/MLModel.hpp"
#include "Platform/ML/MLMultiArray.hpp"
#include "SonvexAudio/Core/Results/ASRError.hpp"
#include "SonvexAudio/StreamingRecognition/StreamingModelArrays.hpp"
#include "SonvexAudio/StreamingRecognition/UnifiedFeatureProviders.hpp"

namespace sonvex {

using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;

// Starting with the blank as last token means the first decode feeds the blank to the prediction
// network, the same as after reset.
UnifiedRnntDecoder::UnifiedRnntDecoder(std::shared_ptr<const platform::ml::MLModel> decoderModel,
                                       std::shared_ptr<const platform::ml::MLModel> jointDecisionModel,
                                       UnifiedConfig config)
    : decoderModel_(std::move(decoderModel)),
      jointDecisionModel_(std::move(jointDecisionModel)),
      config_(std::move(config)),
      hState_(makeZeroState()),
      cState_(makeZeroState()),
      lastToken_(config_.blank()) {}

std::shared_ptr<MLMultiArray> UnifiedRnntDecoder::makeZeroState() const {
    auto state = MLMultiArray::make({config_.decoderLayers, 1, config_.decoderHidden}, MLMultiArrayDataType::float32);
    // Every one of the array's count() elements is set to zero explicitly.
    std::fill_n(state->data<float>(), state->count(), 0.0f);
    return state;
}

void UnifiedRnntDecoder::reset() {
    auto h = makeZeroState();
    auto c = makeZeroState();
    // Both new states are built before either member is replaced, so a throw from the second
    // allocation leaves the old pair in place.
    hState_ = std::move(h);
    cState_ = std::move(c);
    lastToken_ = config_.blank();
}

std::tuple<std::shared_ptr<MLMultiArray>, std::shared_ptr<MLMultiArray>, std::shared_ptr<MLMultiArray>>
UnifiedRnntDecoder::runDecoder(std::int32_t token, const std::shared_ptr<MLMultiArray>& hState,
                               const std::shared_ptr<MLMultiArray>& cState) const {
    // The decoder model takes the token as a [1, 1] int32 target with a length of 1, so it runs
    // one step per call.
    auto targets = MLMultiArray::make({1, 1}, MLMultiArrayDataType::int32);
    targets->data<std::int32_t>()[0] = token;
    auto targetLength = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
    targetLength->data<std::int32_t>()[0] = 1;
    const auto output = decoderModel_->prediction(
        UnifiedDecoderFeatureProvider(hState, cState, std::move(targets), std::move(targetLength)));
    auto decoder = StreamingModelArrays::outputArray(*output, "decoder");
    auto h = StreamingModelArrays::outputArray(*output, "h_out");
    auto c = StreamingModelArrays::outputArray(*output, "c_out");
    // A missing output of any of the three is an error, so the caller gets all three or an
    // exception.
    if (!decoder || !h || !c) throw ASRError::processingFailed("Unified decoder failed");
    return {std::move(decoder), std::move(h), std::move(c)};
}

std::shared_ptr<MLMultiArray> UnifiedRnntDecoder::encoderStep(const MLMultiArray& encoderOutput, std::int64_t frame) {
    return StreamingModelArrays::frameColumn(encoderOutput, frame, "encoder");
}

std::vector<UnifiedRnntDecoder::Emission> UnifiedRnntDecoder::decode(const MLMultiArray& encoderOutput,
                                                                     std::int64_t startFrame, std::int64_t endFrame,
                                                                     std::int64_t frameOffset) {
    // Everything runs on copies of the carried state and lands only at the end.
    auto [prediction, afterH, afterC] = runDecoder(lastToken_, hState_, cState_);
    // before holds the state that produced the current prediction, and after holds the state once
    // that token was fed. The state written back is the one before the last token's step, so the
    // next call feeds lastToken_ again and rebuilds the same prediction.
    std::shared_ptr<MLMultiArray> beforeH = hState_;
    std::shared_ptr<MLMultiArray> beforeC = cState_;
    std::int32_t last = lastToken_;
    std::vector<Emission> emissions;
    // t indexes encoderOutput; frameOffset maps it to the stream, so with offset 100 the frame at
    // t = 3 is reported as 103.
    for (std::int64_t t = startFrame; t < endFrame; ++t) {
        const auto step = encoderStep(encoderOutput, t);
        // When the limit is hit without a blank, the next frame starts from the prediction of the
        // last emitted token.
        for (std::int64_t symbol = 0; symbol < config_.maxSymbolsPerFrame; ++symbol) {
            const auto decision =
                jointDecisionModel_->prediction(UnifiedJointDecisionFeatureProvider(step, prediction));
            const auto tokenIds = StreamingModelArrays::outputArray(*decision, "token_id");
            if (!tokenIds) throw ASRError::processingFailed("Unified joint decision missing token_id");
            const std::int32_t token = StreamingModelArrays::firstTokenId(*tokenIds, "token_id");
            // A blank ends the frame and is neither emitted nor fed to the prediction network, so
            // it changes neither the states nor last.
            if (token == config_.blank()) break;
            const auto probabilities = StreamingModelArrays::outputArray(*decision, "token_prob");
            // A joint that gives no token_prob yields probability 0 instead of an error.
            const float prob = probabilities ? StreamingModelArrays::firstFloat(*probabilities, "token_prob") : 0.0f;
            emissions.push_back({token, t + frameOffset, prob});
            // Only emitted tokens advance the prediction network: one decoder call per token, run
            // from the after state.
            auto [nextPrediction, nextH, nextC] = runDecoder(token, afterH, afterC);
            beforeH = std::move(afterH);
            beforeC = std::move(afterC);
            afterH = std::move(nextH);
            afterC = std::move(nextC);
            prediction = std::move(nextPrediction);
            last = token;
        }
    }
    // Written back only here, after every model call has succeeded; a range with no tokens leaves
    // lastToken_ and both states as they were.
    lastToken_ = last;
    hState_ = std::move(beforeH);
    cState_ = std::move(beforeC);
    return emissions;
}

}  // namespace sonvex
