/*
 * Declares the adapters through which the unified encoder, prediction network and joint decision
 * models read their inputs. Each class shares ownership of the arrays handed to its constructor
 * and answers the platform's featureNames and featureValue queries from them. Only the encoder has
 * an optional input.
 */
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "Platform/ML/MLFeatureProvider.hpp"

namespace platform::ml {
// A forward declaration is enough here because the header only holds shared pointers to arrays.
class MLMultiArray;
}

namespace sonvex {

// The named inputs of the three unified models, each over the caller's
// arrays (no copies).

// "mel", "mel_length", and "prompt_id" only when a prompt array is given.
class UnifiedEncoderFeatureProvider : public platform::ml::MLFeatureProvider {
public:
    // Leaving promptId null gives the two-input form without prompt_id.
    UnifiedEncoderFeatureProvider(std::shared_ptr<platform::ml::MLMultiArray> mel,
                                  std::shared_ptr<platform::ml::MLMultiArray> melLength,
                                  std::shared_ptr<platform::ml::MLMultiArray> promptId = nullptr);
    std::set<std::string> featureNames() const override;
    std::optional<platform::ml::MLFeatureValue> featureValue(std::string_view featureName) const override;

private:
    // Shared with the caller: the provider keeps each array alive for as long as it exists.
    std::shared_ptr<platform::ml::MLMultiArray> mel_;
    std::shared_ptr<platform::ml::MLMultiArray> melLength_;
    // May be null; then prompt_id is neither listed nor given.
    std::shared_ptr<platform::ml::MLMultiArray> promptId_;
};

// "h_in", "c_in", "targets", "target_length".
class UnifiedDecoderFeatureProvider : public platform::ml::MLFeatureProvider {
public:
    // Each argument feeds the input of the matching name: hIn to h_in, cIn to c_in, targets to
    // targets and targetLength to target_length.
    UnifiedDecoderFeatureProvider(std::shared_ptr<platform::ml::MLMultiArray> hIn,
                                  std::shared_ptr<platform::ml::MLMultiArray> cIn,
                                  std::shared_ptr<platform::ml::MLMultiArray> targets,
                                  std::shared_ptr<platform::ml::MLMultiArray> targetLength);
    std::set<std::string> featureNames() const override;
    std::optional<platform::ml::MLFeatureValue> featureValue(std::string_view featureName) const override;

private:
    std::shared_ptr<platform::ml::MLMultiArray> hIn_;
    std::shared_ptr<platform::ml::MLMultiArray> cIn_;
    std::shared_ptr<platform::ml::MLMultiArray> targets_;
    std::shared_ptr<platform::ml::MLMultiArray> targetLength_;
};

// "encoder_step", "decoder_step".
class UnifiedJointDecisionFeatureProvider : public platform::ml::MLFeatureProvider {
public:
    // encoderStep feeds encoder_step and decoderStep feeds decoder_step.
    UnifiedJointDecisionFeatureProvider(std::shared_ptr<platform::ml::MLMultiArray> encoderStep,
                                        std::shared_ptr<platform::ml::MLMultiArray> decoderStep);
    std::set<std::string> featureNames() const override;
    std::optional<platform::ml::MLFeatureValue> featureValue(std::string_view featureName) const override;

private:
    std::shared_ptr<platform::ml::MLMultiArray> encoderStep_;
    std::shared_ptr<platform::ml::MLMultiArray> decoderStep_;
};

}  // namespace sonvex
