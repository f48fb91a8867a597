/*
 * Serves the joint model's two inputs by wrapping the shared step buffers on each request.
 * Whatever was last written into the buffers is what the next prediction reads.
 */
#include "SonvexAudio/Transducer/ReusableJointInputProvider.hpp"

namespace sonvex {

ReusableJointInputProvider::ReusableJointInputProvider(std::shared_ptr<platform::ml::MLMultiArray> encoderStep,
                                                       std::shared_ptr<platform::ml::MLMultiArray> decoderStep)
    : encoderStep_(std::move(encoderStep)), decoderStep_(std::move(decoderStep)) {}

std::set<std::string> ReusableJointInputProvider::featureNames() const { return {"encoder_step", "decoder_step"}; }

std::optional<platform::ml::MLFeatureValue> ReusableJointInputProvider::featureValue(
    std::string_view featureName) const {
    // Names match exactly and are case-sensitive.
    if (featureName == "encoder_step") return platform::ml::MLFeatureValue(encoderStep_);
    if (featureName == "decoder_step") return platform::ml::MLFeatureValue(decoderStep_);
    return std::nullopt;
}

}  // namespace sonvex
