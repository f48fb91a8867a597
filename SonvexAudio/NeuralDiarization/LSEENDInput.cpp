/*
 * Holds the buffers that one LS-EEND prediction reads and writes. The constructor makes the mel,
 * mask and aligned probability arrays and binds the outputs, and loadInputs refills the inputs for
 * each chunk. featureValue hands the inputs to the prediction by name. The prediction writes
 * probabilities into outputProbs_ and writes each new state into the same array it read the old
 * state from.
 */
#include "SonvexAudio/NeuralDiarization/LSEENDInput.hpp"

#include "Platform/ML/MLMultiArray.hpp"
#include "SonvexAudio/Core/ML/ANEMemoryUtils.hpp"
#include "SonvexAudio/NeuralDiarization/LSEENDError.hpp"

#include <algorithm>

namespace sonvex {
namespace {

using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;

// The count is checked before copying, so a buffer of the wrong size leaves the array as it was.
void load(MLMultiArray& array, std::span<const float> values) {
    if (static_cast<std::int64_t>(values.size()) != array.count()) {
        throw LSEENDError::invalidInputSize("Input size mismatch: new=" + std::to_string(values.size()) +
                                            " expected=" + std::to_string(array.count()));
    }
    array.copyFromFloat32(values.data());
}

}  // namespace

LSEENDInput::LSEENDInput(const LSEENDMetadata& metadata, std::optional<LSEENDState> state)
    : state_(state ? std::move(*state) : LSEENDState(metadata)),
      melFeatures_(MLMultiArray::make({1, metadata.melFrames(), metadata.nMels}, MLMultiArrayDataType::float32)),
      decoderMask_(MLMultiArray::make({metadata.chunkSize}, MLMultiArrayDataType::float32)),
      outputProbs_(ANEMemoryUtils::createAlignedArray({1, metadata.chunkSize, metadata.maxSpeakers},
                                                      MLMultiArrayDataType::float32, false)) {
    bindOutputs();
}

// The output backings still point at the old state's arrays, so they have to be rebound to the new
// ones.
void LSEENDInput::setState(LSEENDState state) {
    state_ = std::move(state);
    bindOutputs();
}

void LSEENDInput::bindOutputs() {
    platform::ml::MLPredictionOptions::OutputBackings backings;
    backings.emplace("probs", outputProbs_);
    const auto arrays = state_.arrays();
    const auto& names = LSEENDState::featureNames();
    // The i-th state name is paired with the i-th array, so arrays() must list the arrays in
    // featureNames() order.
    for (std::size_t i = 0; i < names.size(); ++i) backings.emplace(std::string(names[i]) + "_new", arrays[i]);
    options_.setOutputBackings(std::move(backings));
}

std::set<std::string> LSEENDInput::featureNames() const {
    std::set<std::string> names = {"features", "valid_mask"};
    for (const auto name : LSEENDState::featureNames()) names.emplace(name);
    return names;
}

std::optional<platform::ml::MLFeatureValue> LSEENDInput::featureValue(std::string_view featureName) const {
    if (featureName == "features") return platform::ml::MLFeatureValue(melFeatures_);
    if (featureName == "valid_mask") return platform::ml::MLFeatureValue(decoderMask_);
    const auto& names = LSEENDState::featureNames();
    const auto found = std::find(names.begin(), names.end(), featureName);
    if (found == names.end()) return std::nullopt;
    // Unknown names return no value; a state name's position in the list picks its array.
    return platform::ml::MLFeatureValue(state_.arrays()[static_cast<std::size_t>(found - names.begin())]);
}

void LSEENDInput::resetState() { state_.reset(); }

void LSEENDInput::loadInputs(std::span<const float> melFeatures, std::span<const float> decoderMask,
                             std::optional<std::int64_t> warmupFrames) {
    // The mask is loaded first. A mel size mismatch therefore throws after the new mask is already
    // in place, while a mask mismatch leaves both arrays untouched.
    load(*decoderMask_, decoderMask);
    load(*melFeatures_, melFeatures);
    // The default warm-up counts every zero in the mask; for example, mask 0001 gives 3.
    warmupFrames_ = warmupFrames ? *warmupFrames
                                 : static_cast<std::int64_t>(std::count(decoderMask.begin(), decoderMask.end(), 0.0f));
}

}  // namespace sonvex
