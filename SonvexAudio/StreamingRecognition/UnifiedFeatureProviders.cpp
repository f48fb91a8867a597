/*
 * Answers the three unified models' input queries by name. Each provider keeps the arrays given at
 * construction and wraps one of them in a feature value whenever that name is asked for, so
 * featureNames and featureValue must list the same names. Any other name gives nullopt rather than
 * an error.
 */
#include "SonvexAudio/StreamingRecognition/UnifiedFeatureProviders.hpp"

#include "Platform/ML/MLFeatureValue.hpp"
#include "Platform/ML/MLMultiArray.hpp"

namespace sonvex {

using platform::ml::MLFeatureValue;
using platform::ml::MLMultiArray;

UnifiedEncoderFeatureProvider::UnifiedEncoderFeatureProvider(std::shared_ptr<MLMultiArray> mel,
                                                             std::shared_ptr<MLMultiArray> melLength,
                                                             std::shared_ptr<MLMultiArray> promptId)
    : mel_(std::move(mel)), melLength_(std::move(melLength)), promptId_(std::move(promptId)) {}

std::set<std::string> UnifiedEncoderFeatureProvider::featureNames() const {
    // With a prompt array the encoder is offered three inputs, without one only two; featureValue
    // below refuses prompt_id in the same case.
    if (promptId_) return {"mel", "mel_length", "prompt_id"};
    return {"mel", "mel_length"};
}

std::optional<MLFeatureValue> UnifiedEncoderFeatureProvider::featureValue(std::string_view featureName) const {
    // Names are compared exactly, so any other spelling gets nullopt.
    if (featureName == "mel") return MLFeatureValue(mel_);
    if (featureName == "mel_length") return MLFeatureValue(melLength_);
    if (featureName == "prompt_id" && promptId_) return MLFeatureValue(promptId_);
    return std::nullopt;
}

UnifiedDecoderFeatureProvider::UnifiedDecoderFeatureProvider(std::shared_ptr<MLMultiArray> hIn,
                                                             std::shared_ptr<MLMultiArray> cIn,
                                                             std::shared_ptr<MLMultiArray> targets,
                                                             std::shared_ptr<MLMultiArray> targetLength)
    : hIn_(std::move(hIn)),
      cIn_(std::move(cIn)),
      targets_(std::move(targets)),
      targetLength_(std::move(targetLength)) {}

std::set<std::string> UnifiedDecoderFeatureProvider::featureNames() const {
    // Always these four names, whatever arrays were given.
    return {"h_in", "c_in", "targets", "target_length"};
}

std::optional<MLFeatureValue> UnifiedDecoderFeatureProvider::featureValue(std::string_view featureName) const {
    if (featureName == "h_in") return MLFeatureValue(hIn_);
    if (featureName == "c_in") return MLFeatureValue(cIn_);
    if (featureName == "targets") return MLFeatureValue(targets_);
    if (featureName == "target_length") return MLFeatureValue(targetLength_);
    return std::nullopt;
}

UnifiedJointDecisionFeatureProvider::UnifiedJointDecisionFeatureProvider(std::shared_ptr<MLMultiArray> encoderStep,
                                                                         std::shared_ptr<MLMultiArray> decoderStep)
    : encoderStep_(std::move(encoderStep)), decoderStep_(std::move(decoderStep)) {}

std::set<std::string> UnifiedJointDecisionFeatureProvider::featureNames() const {
    // Always both names; this model has no optional input.
    return {"encoder_step", "decoder_step"};
}

std::optional<MLFeatureValue> UnifiedJointDecisionFeatureProvider::featureValue(std::string_view featureName) const {
    if (featureName == "encoder_step") return MLFeatureValue(encoderStep_);
    if (featureName == "decoder_step") return MLFeatureValue(decoderStep_);
    return std::nullopt;
}

}  // namespace sonvex
