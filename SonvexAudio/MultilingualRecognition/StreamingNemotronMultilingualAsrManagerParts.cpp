#include "SonvexAudio/MultilingualRecognition/StreamingNemotronMultilingualAsrManagerParts.hpp"

#include "Platform/ML/MLModel.hpp"
#include "SonvexAudio/Core/Results/ASRError.hpp"
#include "SonvexAudio/Core/System/OperatingSystemVersion.hpp"

namespace sonvex {

struct NemotronMultilingualEncoder {
    std::shared_ptr<platform::ml::MLModel> single;
    std::shared_ptr<const NemotronSplitEncoder> split;
};

namespace MultilingualEncoderParts {

std::shared_ptr<const NemotronMultilingualEncoder> makeSingle(std::shared_ptr<platform::ml::MLModel> model) {
    return std::make_shared<const NemotronMultilingualEncoder>(NemotronMultilingualEncoder{std::move(model), nullptr});
}

std::shared_ptr<const NemotronMultilingualEncoder> makeSplit(std::shared_ptr<const NemotronSplitEncoder> split) {
    return std::make_shared<const NemotronMultilingualEncoder>(NemotronMultilingualEncoder{nullptr, std::move(split)});
}

std::shared_ptr<const NemotronSplitEncoder> loadSplit(const std::filesystem::path& directory,
                                                      const platform::ml::MLModelConfiguration&,
                                                      const NemotronMultilingualStreamingConfig&) {
    throw ASRError::processingFailed("Split encoder piece encoder_frontend.mlmodelc not found in " +
                                     directory.string());
}

std::shared_ptr<platform::ml::MLModel> singleModel(const NemotronMultilingualEncoder& encoder) {
    return encoder.single;
}

bool keepsStateInside(const NemotronMultilingualEncoder& encoder) {
    return encoder.single && OperatingSystemVersion::isAtLeast({15, 0, 0}) &&
           !encoder.single->modelDescription().stateDescriptionsByName.empty();
}

std::shared_ptr<platform::ml::MLFeatureProvider> prediction(const NemotronMultilingualEncoder& encoder,
                                                            const platform::ml::MLFeatureProvider& input) {
    if (encoder.single) return encoder.single->prediction(input, platform::ml::MLPredictionOptions{});
    throw ASRError::processingFailed("Split encoder: missing encoder_frontend");
}

}  // namespace MultilingualEncoderParts

}  // namespace sonvex
