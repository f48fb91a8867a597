#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "SonvexAudio/Core/Catalogue/UnifiedEncoderPrecision.hpp"

namespace platform::ml {
class MLModel;
class MLModelConfiguration;
class MLMultiArray;
}  // namespace platform::ml

namespace sonvex {

class AppLogger;
class Tokenizer;
class UnifiedModelFamily;

// The models a unified recogniser reads from its folder, streaming or
// offline alike: the encoder, the decoder and joint network, the vocabulary,
// and the language prompt the encoder takes when the family has one.
struct UnifiedModelSet {
    std::shared_ptr<const platform::ml::MLModel> encoder;
    std::shared_ptr<const platform::ml::MLModel> decoder;
    std::shared_ptr<const platform::ml::MLModel> jointDecision;
    std::shared_ptr<const Tokenizer> tokenizer;
    std::shared_ptr<platform::ml::MLMultiArray> promptIdArray;
};

// Loads `family`'s set from `folder` into `models`: the encoder from
// `encoderFile` under `encoderConfiguration` (an int8 encoder that fails is
// logged with the advice to use fp16, then the error goes on), the decoder
// and joint network on the CPU alone. Throws the first load's error.
void loadUnifiedModelSet(UnifiedModelSet& models, const std::filesystem::path& folder, const UnifiedModelFamily& family,
                         const std::string& encoderFile, const platform::ml::MLModelConfiguration& encoderConfiguration,
                         UnifiedEncoderPrecision encoderPrecision, const AppLogger& logger);

}  // namespace sonvex
