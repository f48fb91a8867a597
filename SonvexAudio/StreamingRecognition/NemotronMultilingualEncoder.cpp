/*
 * Sends the multilingual encoder's calls to whichever packaging the variant holds. A single
 * compiled model answers directly, while the split encoder runs its three pieces in turn.
 */
#include "SonvexAudio/StreamingRecognition/NemotronMultilingualEncoder.hpp"

#include "Platform/ML/MLFeatureProvider.hpp"
#include "Platform/ML/MLModel.hpp"
#include "SonvexAudio/StreamingRecognition/NemotronSplitEncoder.hpp"

namespace sonvex {

const std::shared_ptr<platform::ml::MLModel>& NemotronMultilingualEncoder::singleModel() const noexcept {
    // A function-local empty pointer gives singleModel() something it can return by reference for
    // the split form.
    static const std::shared_ptr<platform::ml::MLModel> none;
    const auto* single = std::get_if<Single>(&form);
    return single ? single->model : none;
}

std::shared_ptr<platform::ml::MLFeatureProvider> NemotronMultilingualEncoder::prediction(
    const platform::ml::MLFeatureProvider& input) const {
    if (const auto* single = std::get_if<Single>(&form)) return single->model->prediction(input);
    // The variant holds only Single or Split, so once Single is ruled out this std::get always
    // finds Split.
    return std::get<Split>(form).encoder->prediction(input);
}

}  // namespace sonvex
