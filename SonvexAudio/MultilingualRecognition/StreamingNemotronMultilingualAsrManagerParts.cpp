/*
 * Thin wrappers that build the recogniser's encoder in either of its forms and read back from it.
 * The split path runs loadSplit, whose validation against the metadata comes before makeSplit
 * wraps the pieces. The single path wraps an already loaded model with makeSingle. singleModel,
 * keepsStateInside and prediction then read or run whichever form was built.
 */
#include "SonvexAudio/MultilingualRecognition/StreamingNemotronMultilingualAsrManagerParts.hpp"

#include "Platform/ML/MLModel.hpp"
#include "SonvexAudio/Core/System/OperatingSystemVersion.hpp"
#include "SonvexAudio/StreamingRecognition/NemotronMultilingualEncoder.hpp"
#include "SonvexAudio/StreamingRecognition/NemotronSplitEncoder.hpp"

namespace sonvex {

namespace MultilingualEncoderParts {

std::shared_ptr<const NemotronMultilingualEncoder> makeSingle(std::shared_ptr<platform::ml::MLModel> model) {
    return std::make_shared<const NemotronMultilingualEncoder>(NemotronMultilingualEncoder::single(std::move(model)));
}

std::shared_ptr<const NemotronMultilingualEncoder> makeSplit(std::shared_ptr<const NemotronSplitEncoder> split) {
    return std::make_shared<const NemotronMultilingualEncoder>(NemotronMultilingualEncoder::split(std::move(split)));
}

std::shared_ptr<const NemotronSplitEncoder> loadSplit(const std::filesystem::path& directory,
                                                      const platform::ml::MLModelConfiguration& configuration,
                                                      const NemotronMultilingualStreamingConfig& config) {
    auto split = NemotronSplitEncoder::load(directory, configuration);
    // Validation follows the load, so pieces that do not fit the metadata throw before anything
    // wraps them.
    split->validate(config);
    return split;
}

std::shared_ptr<platform::ml::MLModel> singleModel(const NemotronMultilingualEncoder& encoder) {
    return encoder.singleModel();
}

bool keepsStateInside(const NemotronMultilingualEncoder& encoder) {
    const auto& model = encoder.singleModel();
    return model && OperatingSystemVersion::isAtLeast({15, 0, 0}) &&
           !model->modelDescription().stateDescriptionsByName.empty();
}

std::shared_ptr<platform::ml::MLFeatureProvider> prediction(const NemotronMultilingualEncoder& encoder,
                                                            const platform::ml::MLFeatureProvider& input) {
    return encoder.prediction(input);
}

}  // namespace MultilingualEncoderParts

}  // namespace sonvex
