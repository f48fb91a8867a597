#pragma once

#include <memory>

#include "Platform/ML/MLFeatureProvider.hpp"

namespace sonvex {

// The joint network's input for a whole decode: "encoder_step" and
// "decoder_step" served from the two step buffers themselves, so writing a
// new frame or projection into a buffer is all the next joint step needs.
class ReusableJointInputProvider final : public platform::ml::MLFeatureProvider {
public:
    ReusableJointInputProvider(std::shared_ptr<platform::ml::MLMultiArray> encoderStep,
                               std::shared_ptr<platform::ml::MLMultiArray> decoderStep);

    std::set<std::string> featureNames() const override;
    // "encoder_step" and "decoder_step" wrap the buffers; any other name gives nothing.
    std::optional<platform::ml::MLFeatureValue> featureValue(std::string_view featureName) const override;

    const std::shared_ptr<platform::ml::MLMultiArray>& encoderStep() const noexcept { return encoderStep_; }
    const std::shared_ptr<platform::ml::MLMultiArray>& decoderStep() const noexcept { return decoderStep_; }

private:
    std::shared_ptr<platform::ml::MLMultiArray> encoderStep_;
    std::shared_ptr<platform::ml::MLMultiArray> decoderStep_;
};

}  // namespace sonvex
