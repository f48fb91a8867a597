// The greedy transducer search over one chunk's encoder frames, and the one
// decode step it shares with the drain of a speculative hit.
#include "Platform/ML/MLFeatureProvider.hpp"
#include "Platform/ML/MLModel.hpp"
#include "Platform/ML/MLMultiArray.hpp"
#include "Platform/ML/MLPredictionOptions.hpp"
#include "Platform/System/Environment.hpp"
#include "SonvexAudio/Core/Results/ASRError.hpp"
#include "SonvexAudio/MultilingualRecognition/StreamingNemotronMultilingualAsrManager.hpp"
#include "SonvexAudio/StreamingRecognition/NemotronMultilingualTokenizer.hpp"
#include "SonvexAudio/StreamingRecognition/StreamingModelArrays.hpp"

namespace sonvex {

using platform::ml::MLDictionaryFeatureProvider;
using platform::ml::MLFeatureProvider;
using platform::ml::MLModel;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;
using platform::ml::MLPredictionOptions;
namespace arrays = StreamingModelArrays;

namespace {

// At most this many tokens come out of one encoder frame.
constexpr int maxSymbolsPerFrame = 10;

constexpr std::string_view encoderFailure = "Encoder failed to produce output";

// What a failing step reports, by path and by who runs it.
struct StepMessages {
    std::string_view fused;    // the one model of B3+B1, B2 and B1
    std::string_view decoder;  // the bare path's prediction network
    std::string_view joint;    // the bare path's joint
};

StepMessages messagesOf(StreamingNemotronMultilingualAsrManager::DecodePath path,
                        StreamingNemotronMultilingualAsrManager::StepRole role) {
    using Path = StreamingNemotronMultilingualAsrManager::DecodePath;
    const bool drain = role == StreamingNemotronMultilingualAsrManager::StepRole::drain;
    switch (path) {
        case Path::b3b1:
            return {drain ? "Drain B3+B1 failed" : "B3+B1 fused decoder_joint_noencproj failed", {}, {}};
        case Path::b2:
            return {drain ? "Drain B2 failed" : "Triple-fused decoder_joint_argmax failed", {}, {}};
        case Path::b1:
            return {drain ? "Drain B1 failed" : "Fused decoder_joint failed", {}, {}};
        case Path::bare:
            break;
    }
    return {{}, drain ? "Drain decoder failed" : "Decoder failed", drain ? "Drain joint failed" : "Joint failed"};
}

std::shared_ptr<MLMultiArray> int32Scalar(std::vector<std::int64_t> shape, std::int32_t value) {
    auto array = MLMultiArray::make(std::move(shape), MLMultiArrayDataType::int32);
    array->data<std::int32_t>()[0] = value;
    return array;
}

// One prediction with the stored options, or default ones for this call.
std::shared_ptr<MLFeatureProvider> predict(const MLModel& model, MLDictionaryFeatureProvider::Dictionary inputs,
                                           const std::shared_ptr<MLPredictionOptions>& options) {
    const MLDictionaryFeatureProvider provider(std::move(inputs));
    return options ? model.prediction(provider, *options) : model.prediction(provider, MLPredictionOptions{});
}

std::shared_ptr<MLMultiArray> required(const MLFeatureProvider& output, std::string_view name,
                                       std::string_view failure) {
    auto array = arrays::outputArray(output, name);
    if (!array) throw ASRError::processingFailed(std::string(failure));
    return array;
}

// Element 0 of "token_id" as a 32-bit id; an empty array, or one that holds
// no whole 32-bit number, fails with the step's message.
std::int64_t tokenIdOf(const MLMultiArray& tokenIds, std::string_view failure) {
    try {
        return arrays::firstTokenId(tokenIds, "token_id");
    } catch (const ASRError&) {
        throw ASRError::processingFailed(std::string(failure));
    }
}

}  // namespace

StreamingNemotronMultilingualAsrManager::DecodePath StreamingNemotronMultilingualAsrManager::chooseDecodePath(
    const DecodePathModels& models) {
    if (models.noEncProjWithProjection) return DecodePath::b3b1;
    if (models.argmax) {
        if (!models.vocabularyBias) return DecodePath::b2;
        if (models.decoderJoint) return DecodePath::b1;
        if (models.barePair) return DecodePath::bare;
        // The bias then takes no part in choosing tokens.
        return DecodePath::b2;
    }
    if (models.decoderJoint) return DecodePath::b1;
    if (models.barePair) return DecodePath::bare;
    throw ASRError::processingFailed("No decode path: need a fused decoder_joint (B1/B3/B2) or bare decoder+joint");
}

bool StreamingNemotronMultilingualAsrManager::tokenPreallocationDisabled() {
    return platform::environmentValue("SONVEXAUDIO_DISABLE_TOKEN_PREALLOC").has_value();
}

void StreamingNemotronMultilingualAsrManager::setStepObserver(StepObserver observer) {
    Lock lock(mutex_);
    stepObserver_ = std::move(observer);
}

StreamingNemotronMultilingualAsrManager::StepFrame StreamingNemotronMultilingualAsrManager::makeStepFrameLocked(
    const MLMultiArray& encoded, const std::shared_ptr<MLMultiArray>& encoderProj, std::int64_t frame,
    std::string_view failure) {
    // A step buffer is the model input itself: a frame narrower than the
    // buffer would leave the previous frame's values in its tail, so only a
    // frame that fills it exactly is taken.
    const auto fillsExactly = [](const MLMultiArray& buffer, const MLMultiArray& source, std::size_t widthAxis) {
        return source.shape().size() == 3 && source.shape()[widthAxis] == buffer.count();
    };
    StepFrame step;
    step.frame = frame;
    if (encoderStepBuf_) {
        if (!fillsExactly(*encoderStepBuf_, encoded, 1)) throw ASRError::processingFailed(std::string(failure));
        fillEncoderStep(*encoderStepBuf_, encoded, frame, failure);
        step.encoderStep = encoderStepBuf_;
    } else {
        step.encoderStep = makeEncoderStep(encoded, frame, failure);
    }
    if (encoderProj && decoderJointNoEncProj_) {
        if (encoderProjStepBuf_) {
            if (!fillsExactly(*encoderProjStepBuf_, *encoderProj, 2))
                throw ASRError::processingFailed(std::string(failure));
            fillEncoderProjStep(*encoderProjStepBuf_, *encoderProj, frame, failure);
            step.projectionStep = encoderProjStepBuf_;
        } else {
            step.projectionStep = makeEncoderProjStep(*encoderProj, frame, failure);
        }
    }
    step.freshTokenArrays = tokenPreallocationDisabled();
    return step;
}

void StreamingNemotronMultilingualAsrManager::decodeGreedyLocked(ChunkDecode& chunk, const MLMultiArray& encoded,
                                                                 const std::shared_ptr<MLMultiArray>& encoderProj) {
    if (encoded.shape().size() != 3) throw ASRError::processingFailed(std::string(encoderFailure));
    const std::int64_t frames = encoded.shape()[2];
    for (std::int64_t t = 0; t < frames; ++t) {
        const StepFrame frame = makeStepFrameLocked(encoded, encoderProj, t, encoderFailure);
        // The 10th token and its state carry over to the next frame like any
        // other.
        for (int symbols = 0; symbols < maxSymbolsPerFrame; ++symbols) {
            if (!decodeStepLocked(chunk, frame, StepRole::greedy)) break;
        }
    }
}

bool StreamingNemotronMultilingualAsrManager::decodeStepLocked(ChunkDecode& chunk, const StepFrame& frame,
                                                               StepRole role,
                                                               const std::shared_ptr<MLModel>& drainDecoder) {
    if (!tokenizer_) throw ASRError::notInitialized();
    const bool drain = role == StepRole::drain;
    // The drain always takes the reusable token arrays when they exist.
    const bool fresh = !drain && frame.freshTokenArrays;
    std::shared_ptr<MLMultiArray> token, tokenLength;
    if (fresh || !tokenInputBuf_) {
        token = int32Scalar({1, 1}, chunk.lastToken);
    } else {
        tokenInputBuf_->setValue(0, chunk.lastToken);
        token = tokenInputBuf_;
    }
    tokenLength = fresh || !tokenLenBuf_ ? int32Scalar({1}, 1) : tokenLenBuf_;

    // The prediction network of the bare path: the stream's own, or in a
    // drain the one the speculative decode runs on.
    const std::shared_ptr<MLModel>& predictionNetwork = drain ? drainDecoder : decoder_;
    DecodePathModels models;
    models.noEncProjWithProjection = decoderJointNoEncProj_ && frame.projectionStep;
    models.argmax = decoderJointArgmax_ != nullptr;
    models.decoderJoint = decoderJoint_ != nullptr;
    models.vocabularyBias = vocabularyBias_ != nullptr;
    // Without the argmax model a drain needs only the joint beside its own
    // prediction network; with it, the bias's bare path wants both fields.
    models.barePair = drain && !models.argmax ? joint_ && predictionNetwork : decoder_ && joint_ && predictionNetwork;
    const DecodePath path = chooseDecodePath(models);
    const StepMessages messages = messagesOf(path, role);

    MLDictionaryFeatureProvider::Dictionary inputs{
        {"token", token}, {"token_length", tokenLength}, {"h_in", chunk.hState}, {"c_in", chunk.cState}};
    if (stepObserver_)
        stepObserver_({path, token, tokenLength, path == DecodePath::b3b1 ? frame.projectionStep : frame.encoderStep});

    std::int64_t chosen = 0;
    std::shared_ptr<MLMultiArray> h, c;
    switch (path) {
        case DecodePath::b3b1:
        case DecodePath::b1: {
            const bool projected = path == DecodePath::b3b1;
            if (projected)
                inputs.emplace("encoder_proj", frame.projectionStep);
            else
                inputs.emplace("encoder", frame.encoderStep);
            const auto output =
                projected ? predict(*decoderJointNoEncProj_, std::move(inputs), decoderJointNoEncProjPredictionOptions_)
                          : predict(*decoderJoint_, std::move(inputs), decoderJointPredictionOptions_);
            const auto logits = required(*output, "logits", messages.fused);
            h = required(*output, "h_out", messages.fused);
            c = required(*output, "c_out", messages.fused);
            chosen = biasedArgmaxLocked(*logits, messages.fused);
            break;
        }
        case DecodePath::b2: {
            inputs.emplace("encoder", frame.encoderStep);
            const auto output = predict(*decoderJointArgmax_, std::move(inputs), decoderJointArgmaxPredictionOptions_);
            const auto tokenIds = required(*output, "token_id", messages.fused);
            h = required(*output, "h_out", messages.fused);
            c = required(*output, "c_out", messages.fused);
            chosen = tokenIdOf(*tokenIds, messages.fused);
            break;
        }
        case DecodePath::bare: {
            static const std::shared_ptr<MLPredictionOptions> none;
            const auto predicted =
                predict(*predictionNetwork, std::move(inputs), drain ? none : decoderPredictionOptions_);
            const auto decoderOut = required(*predicted, "decoder_out", messages.decoder);
            h = required(*predicted, "h_out", messages.decoder);
            c = required(*predicted, "c_out", messages.decoder);
            const auto joined =
                predict(*joint_,
                        {{"encoder", frame.encoderStep}, {"decoder", copyDecoderOutput(*decoderOut, messages.decoder)}},
                        drain ? none : jointPredictionOptions_);
            chosen = biasedArgmaxLocked(*required(*joined, "logits", messages.joint), messages.joint);
            break;
        }
    }

    if (chosen == config_.blankIdx) return false;
    emitTokenLocked(chunk, chosen, frame.frame, *tokenizer_);
    // Ids come from a 32-bit "token_id" or index a vocabulary-sized row.
    chunk.lastToken = static_cast<std::int32_t>(chosen);
    chunk.hState = std::move(h);
    chunk.cState = std::move(c);
    return true;
}

void StreamingNemotronMultilingualAsrManager::decodeEncoderOutput(const std::shared_ptr<MLMultiArray>& encoded,
                                                                  const std::shared_ptr<MLMultiArray>& encoderProj,
                                                                  bool speculative) {
    Lock lock(mutex_);
    if (!tokenizer_ || !hState_ || !cState_) throw ASRError::notInitialized();
    if (!encoded || encoded->shape().size() != 3) throw ASRError::processingFailed(std::string(encoderFailure));
    ChunkDecode chunk = beginChunkDecodeLocked();
    try {
        if (speculative)
            decodeSmartSpeculativeLocked(chunk, *encoded, encoderProj);
        else
            decodeGreedyLocked(chunk, *encoded, encoderProj);
    } catch (...) {
        abandonChunkDecodeLocked(chunk);
        throw;
    }
    commitChunkDecodeLocked(std::move(chunk));
    absoluteFrameBase_ += encoded->shape()[2];
    processedChunks_ += 1;
}

}  // namespace sonvex
