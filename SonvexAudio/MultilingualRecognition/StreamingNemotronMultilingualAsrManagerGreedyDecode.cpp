// The greedy transducer search over one chunk's encoder frames.
#include "Platform/System/Environment.hpp"
#include "SonvexAudio/Core/Results/ASRError.hpp"
#include "SonvexAudio/MultilingualRecognition/StreamingNemotronMultilingualAsrManager.hpp"

namespace sonvex {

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

}  // namespace sonvex
