#pragma once

#include "SonvexAudio/NeuralDiarization/LSEENDMetadata.hpp"
#include "SonvexAudio/NeuralDiarization/LSEENDState.hpp"

#include "Platform/ML/MLFeatureProvider.hpp"
#include "Platform/ML/MLPredictionOptions.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

namespace sonvex {

// The inputs of one LS-EEND prediction, reused for every chunk: mel
// features, the valid-frame mask and the recurrent state. The state arrays
// are also the output backings of the "_new" state outputs, so a prediction
// updates the state in place; "probs" lands in `outputProbs`.
class LSEENDInput : public platform::ml::MLFeatureProvider {
public:
    // Without a state, a fresh zero state.
    explicit LSEENDInput(const LSEENDMetadata& metadata, std::optional<LSEENDState> state = std::nullopt);

    const LSEENDState& state() const { return state_; }
    // Takes the state's arrays (not copies) and binds the outputs to them.
    void setState(LSEENDState state);
    const std::shared_ptr<platform::ml::MLMultiArray>& melFeatures() const { return melFeatures_; }
    const std::shared_ptr<platform::ml::MLMultiArray>& decoderMask() const { return decoderMask_; }
    const std::shared_ptr<platform::ml::MLMultiArray>& outputProbs() const { return outputProbs_; }
    const platform::ml::MLPredictionOptions& predictionOptions() const { return options_; }
    std::int64_t warmupFrames() const { return warmupFrames_; }
    void setWarmupFrames(std::int64_t frames) { warmupFrames_ = frames; }

    std::set<std::string> featureNames() const override;
    std::optional<platform::ml::MLFeatureValue> featureValue(std::string_view featureName) const override;

    // Zeroes the six state arrays in place.
    void resetState();
    // Copies the caller's buffers into the bound arrays (the mask first).
    // Throws LSEENDError::invalidInputSize when a count differs. Without a
    // warm-up value the warm-up is the number of zeros in the mask.
    void loadInputs(std::span<const float> melFeatures, std::span<const float> decoderMask,
                    std::optional<std::int64_t> warmupFrames = std::nullopt);

private:
    void bindOutputs();

    LSEENDState state_;
    std::shared_ptr<platform::ml::MLMultiArray> melFeatures_;
    std::shared_ptr<platform::ml::MLMultiArray> decoderMask_;
    std::shared_ptr<platform::ml::MLMultiArray> outputProbs_;
    platform::ml::MLPredictionOptions options_;
    std::int64_t warmupFrames_ = 0;
};

}  // namespace sonvex
