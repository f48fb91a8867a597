#pragma once

#include <memory>
#include <optional>

#include "Platform/ML/MLModelConfiguration.hpp"
#include "SonvexAudio/StreamingRecognition/NemotronMelExtractor.hpp"
#include "SonvexAudio/StreamingRecognition/NemotronMultilingualStreamingConfig.hpp"

namespace platform::ml {
class MLModel;
}  // namespace platform::ml

namespace sonvex {

class NemotronMultilingualTokenizer;

// One multilingual model folder loaded once for several recognisers
// (StreamingNemotronMultilingualAsrManager::preloadShared); each adopts it
// with loadFromShared() and builds only its own buffers and stream state
// around it. Copies share the same model, tokenizer and configuration
// objects; nothing in a set changes once it is built, and no recogniser
// changes a model, so any number of recognisers may predict on them at once.
struct SharedNemotronMultilingualModels {
    // Always one model: a split encoder is never shared.
    std::shared_ptr<platform::ml::MLModel> encoder;
    std::shared_ptr<platform::ml::MLModel> decoder;
    std::shared_ptr<platform::ml::MLModel> joint;
    // At most one of the three fused models is set (argmax, then the one
    // without encoder projection, then the plain fused one).
    std::shared_ptr<platform::ml::MLModel> decoderJoint;
    std::shared_ptr<platform::ml::MLModel> decoderJointArgmax;
    std::shared_ptr<platform::ml::MLModel> decoderJointNoEncProj;
    std::shared_ptr<platform::ml::MLModel> jointNoEncProjBatched;
    // The encoder declares states (on a system that runs them); each adopting
    // recogniser makes its own.
    bool encoderIsStateful = false;
    NemotronMultilingualStreamingConfig config;
    std::shared_ptr<const NemotronMultilingualTokenizer> tokenizer;
    // The mel front end's window, filter bank and transform plan, built once:
    // each adopting recogniser runs twins of it with scratch of their own.
    // Without one (or for another band count) a recogniser builds its own.
    std::optional<NemotronMelExtractor> melFrontEnd;
    // The configuration the models were loaded with: the caller's own object
    // when one was given.
    std::shared_ptr<platform::ml::MLModelConfiguration> mlConfiguration;
};

}  // namespace sonvex
