/*
 * Runs greedy transducer decoding over cache-aware encoder frames with the platform's ML models.
 * For each frame column, step either runs the fused model once or runs the prediction network and
 * then the joint, and it returns the chosen token with the new LSTM state. decodeWithEOU carries
 * that token and state through the frames on local copies and writes them back to the members only
 * at the end. The constructor and resetState set the only other starting point: zero state and the
 * blank token.
 */
#include "SonvexAudio/StreamingRecognition/RnntDecoder.hpp"

#include <algorithm>

#include "Platform/ML/MLFeatureProvider.hpp"
#include "Platform/ML/MLModel.hpp"
#include "Platform/ML/MLMultiArray.hpp"
#include "SonvexAudio/StreamingRecognition/EncoderCacheManager.hpp"
#include "SonvexAudio/StreamingRecognition/StreamingModelArrays.hpp"

namespace sonvex {

using platform::ml::MLDictionaryFeatureProvider;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;
namespace arrays = StreamingModelArrays;

namespace {

// Shape [layers, 1, hiddenSize], here [1, 1, 640], all zeros.
std::shared_ptr<MLMultiArray> zeroState() {
    return EncoderCacheManager::createZeroArray({RnntDecoder::layers, 1, RnntDecoder::hiddenSize},
                                                MLMultiArrayDataType::float32);
}

// Writes element 0 only, which is the whole array for the {1} and {1, 1} shapes used here.
std::shared_ptr<MLMultiArray> int32Array(std::vector<std::int64_t> shape, std::int32_t value) {
    auto array = MLMultiArray::make(std::move(shape), MLMultiArrayDataType::int32);
    array->data<std::int32_t>()[0] = value;
    return array;
}

// Turns an absent output into RnntDecoderError naming it, rather than passing a null array on.
std::shared_ptr<MLMultiArray> required(const platform::ml::MLFeatureProvider& output, const char* name) {
    auto array = arrays::outputArray(output, name);
    if (!array) throw RnntDecoderError::missingOutput(name);
    return array;
}

}  // namespace

RnntDecoder::RnntDecoder(std::shared_ptr<const platform::ml::MLModel> decoderModel,
                         std::shared_ptr<const platform::ml::MLModel> jointModel,
                         std::shared_ptr<const platform::ml::MLModel> fusedModel)
    : decoderModel_(std::move(decoderModel)),
      jointModel_(std::move(jointModel)),
      fusedModel_(std::move(fusedModel)),
      targetLength_(int32Array({1}, 1)) {
    resetState();
}

void RnntDecoder::resetState() {
    hState_ = zeroState();
    cState_ = zeroState();
    lastToken_ = blankId;
}

RnntDecoder::Step RnntDecoder::step(const std::shared_ptr<MLMultiArray>& encoderStep, std::int32_t token,
                                    const std::shared_ptr<MLMultiArray>& h,
                                    const std::shared_ptr<MLMultiArray>& c) const {
    if (fusedModel_) {
        // One prediction yields token_id, h_out and c_out.
        const auto output = fusedModel_->prediction(MLDictionaryFeatureProvider(
            {{"targets", int32Array({1, 1}, token)}, {"h_in", h}, {"c_in", c}, {"encoder_step", encoderStep}}));
        const auto tokenId = required(*output, "token_id");
        const std::int32_t next = arrays::firstTokenId(*tokenId, "token_id");
        return {next, required(*output, "h_out"), required(*output, "c_out")};
    }
    const auto prediction = decoderModel_->prediction(MLDictionaryFeatureProvider(
        {{"targets", int32Array({1, 1}, token)}, {"target_length", targetLength_}, {"h_in", h}, {"c_in", c}}));
    auto projection = required(*prediction, "decoder");
    // A network that returns several columns speaks through its last one.
    if (projection->shape().size() == 3 && projection->shape()[2] >= 2)
        projection = arrays::frameColumn(*projection, projection->shape()[2] - 1, "decoder");
    const auto joint = jointModel_->prediction(
        MLDictionaryFeatureProvider({{"encoder_step", encoderStep}, {"decoder_step", projection}}));
    const std::int32_t next = arrays::firstTokenId(*required(*joint, "token_id"), "token_id");
    // On this path the new state comes from the prediction network; the joint supplies only the
    // token.
    return {next, required(*prediction, "h_out"), required(*prediction, "c_out")};
}

RnntDecoder::DecodeResult RnntDecoder::decodeWithEOU(const MLMultiArray& encoderOutput, std::int64_t /*timeOffset*/,
                                                     std::int64_t skipFrames, std::optional<std::int64_t> validOutLen) {
    arrays::requireFrames(encoderOutput, "encoded_output");
    const std::int64_t frames = encoderOutput.shape()[2];
    // A validOutLen past T is cut to T; one at or below the first frame decodes nothing.
    const std::int64_t end = validOutLen ? std::min(frames, *validOutLen) : frames;
    DecodeResult result;
    // The window works on its own copy of the state and hands it over only
    // when every frame decoded.
    std::int32_t token = lastToken_;
    std::shared_ptr<MLMultiArray> h = hState_;
    std::shared_ptr<MLMultiArray> c = cState_;
    // A negative skipFrames counts as 0; an end of utterance stops this loop after the current
    // frame.
    for (std::int64_t t = std::max<std::int64_t>(skipFrames, 0); t < end && !result.eouDetected; ++t) {
        const auto encoderStep = arrays::frameColumn(encoderOutput, t, "encoded_output");
        // At most maxSymbolsPerStep (2) tokens per frame: emitted rises only for a real token,
        // while a blank or end-of-utterance token leaves the frame at once.
        for (int emitted = 0; emitted < maxSymbolsPerStep;) {
            Step next = step(encoderStep, token, h, c);
            // The end-of-utterance step's state and token are dropped, so the next window goes on
            // from the last real token.
            if (next.token == eouId) {
                result.eouDetected = true;
                break;
            }
            // A blank also keeps the token and state from before it; only emitted tokens advance
            // them.
            if (next.token == blankId) break;
            result.tokenIds.push_back(next.token);
            result.tokenFrames.push_back(t);
            token = next.token;
            h = std::move(next.h);
            c = std::move(next.c);
            ++emitted;
        }
    }
    // Reached only if no step threw, so an exception leaves the members as they were.
    lastToken_ = token;
    hState_ = std::move(h);
    cState_ = std::move(c);
    return result;
}

}  // namespace sonvex
