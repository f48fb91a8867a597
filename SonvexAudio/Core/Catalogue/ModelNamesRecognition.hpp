#pragma once

// File names and required sets of the transducer and streaming recogniser
// families.

#include "SonvexAudio/Core/Catalogue/ModelFileSet.hpp"
#include "SonvexAudio/Core/Catalogue/ParakeetEncoderPrecision.hpp"
#include "SonvexAudio/Core/Catalogue/Repo.hpp"
#include "SonvexAudio/Core/Catalogue/UnifiedEncoderPrecision.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace sonvex::ModelNames {

// Parakeet TDT recognisers: preprocessor, encoder, decoder and joint network.
namespace ASR {
inline constexpr std::string_view preprocessor = "Preprocessor";
inline constexpr std::string_view encoder = "Encoder";
inline constexpr std::string_view decoder = "Decoder";
inline constexpr std::string_view joint = "JointDecision";
inline constexpr std::string_view ctcHead = "CtcHead";
inline constexpr std::string_view preprocessorFile = "Preprocessor.mlmodelc";
inline constexpr std::string_view encoderFile = "Encoder.mlmodelc";
inline constexpr std::string_view encoderV2File = "Encoder_v2.mlmodelc";
inline constexpr std::string_view encoderInt4File = "EncoderInt4.mlmodelc";
inline constexpr std::string_view decoderFile = "Decoder.mlmodelc";
inline constexpr std::string_view jointFile = "JointDecision.mlmodelc";
inline constexpr std::string_view jointV3File = "JointDecisionv3.mlmodelc";
inline constexpr std::string_view ctcHeadFile = "CtcHead.mlmodelc";
inline constexpr std::string_view vocabularyFile = "parakeet_vocab.json";

const ModelFileSet& requiredModels();
// Model versions whose encoder is fused into the preprocessor ship no encoder bundle.
const ModelFileSet& requiredModelsFused();
ModelFileSet requiredModelsV3(ParakeetEncoderPrecision precision);
std::string_view vocabulary(Repo repo);
}  // namespace ASR

// Auxiliary CTC acoustic models used for vocabulary boosting.
namespace CTC {
inline constexpr std::string_view melSpectrogram = "MelSpectrogram";
inline constexpr std::string_view audioEncoder = "AudioEncoder";
inline constexpr std::string_view melSpectrogramPath = "MelSpectrogram.mlmodelc";
inline constexpr std::string_view audioEncoderPath = "AudioEncoder.mlmodelc";
inline constexpr std::string_view vocabularyPath = "vocab.json";

const ModelFileSet& requiredModels();
const ModelFileSet& requiredFiles();
}  // namespace CTC

// Japanese TDT recogniser.
namespace TDTJa {
inline constexpr std::string_view preprocessor = "Preprocessor";
inline constexpr std::string_view encoder = "Encoder";
inline constexpr std::string_view decoder = "Decoderv2";
inline constexpr std::string_view joint = "Jointerv2";
inline constexpr std::string_view preprocessorFile = "Preprocessor.mlmodelc";
inline constexpr std::string_view encoderFile = "Encoder.mlmodelc";
inline constexpr std::string_view decoderFile = "Decoderv2.mlmodelc";
inline constexpr std::string_view jointFile = "Jointerv2.mlmodelc";
inline constexpr std::string_view vocabularyFile = "vocab.json";

// The vocabulary is not part of the set.
const ModelFileSet& requiredModels();
}  // namespace TDTJa

// End-of-utterance streaming recogniser, one folder per chunk size.
namespace ParakeetEOU {
inline constexpr std::string_view encoder = "streaming_encoder";
inline constexpr std::string_view decoder = "decoder";
inline constexpr std::string_view joint = "joint_decision";
inline constexpr std::string_view vocab = "vocab.json";
inline constexpr std::string_view encoderFile = "streaming_encoder.mlmodelc";
inline constexpr std::string_view decoderFile = "decoder.mlmodelc";
inline constexpr std::string_view jointFile = "joint_decision.mlmodelc";

const ModelFileSet& requiredModels();
}  // namespace ParakeetEOU

// English cache-aware streaming recogniser, one folder per chunk size.
namespace NemotronStreaming {
inline constexpr std::string_view preprocessor = "preprocessor";
inline constexpr std::string_view encoder = "encoder";
inline constexpr std::string_view decoder = "decoder";
inline constexpr std::string_view joint = "joint";
inline constexpr std::string_view tokenizer = "tokenizer.json";
inline constexpr std::string_view metadata = "metadata.json";
inline constexpr std::string_view preprocessorFile = "preprocessor.mlmodelc";
inline constexpr std::string_view encoderFile = "encoder.mlmodelc";
inline constexpr std::string_view encoderInt8File = "encoder/encoder_int8.mlmodelc";
inline constexpr std::string_view decoderFile = "decoder.mlmodelc";
inline constexpr std::string_view jointFile = "joint.mlmodelc";
inline constexpr std::string_view decoderJointFile = "decoder_joint.mlmodelc";

// Requires the int8 encoder of the "encoder" sub-folder, not `encoderFile`.
const ModelFileSet& requiredModels();
}  // namespace NemotronStreaming

// Multilingual streaming recogniser: compiled bundles, and source packages it
// compiles itself when no compiled bundle is present.
namespace NemotronMultilingualStreaming {
inline constexpr std::string_view preprocessor = "preprocessor";
inline constexpr std::string_view encoder = "encoder";
inline constexpr std::string_view decoder = "decoder";
inline constexpr std::string_view joint = "joint";
inline constexpr std::string_view tokenizer = "tokenizer.json";
inline constexpr std::string_view metadata = "metadata.json";
inline constexpr std::string_view preprocessorFile = "preprocessor.mlmodelc";
inline constexpr std::string_view encoderFile = "encoder.mlmodelc";
inline constexpr std::string_view encoderV2File = "encoder_v2.mlmodelc";
inline constexpr std::string_view decoderFile = "decoder.mlmodelc";
inline constexpr std::string_view jointFile = "joint.mlmodelc";
inline constexpr std::string_view preprocessorPackage = "preprocessor.mlpackage";
inline constexpr std::string_view encoderPackage = "encoder.mlpackage";
inline constexpr std::string_view decoderPackage = "decoder.mlpackage";
inline constexpr std::string_view jointPackage = "joint.mlpackage";

// Chunk lengths in milliseconds for which the second-version encoder exists.
inline constexpr std::array<int, 3> encoderV2ChunkMs{560, 1120, 2240};
}  // namespace NemotronMultilingualStreaming

// English unified recogniser: streaming and offline encoders over one decoder.
namespace ParakeetUnified {
inline constexpr std::string_view streamingEncoderInt8File =
    "parakeet_unified_encoder_streaming_70_13_13_int8.mlmodelc";
inline constexpr std::string_view streamingEncoderFp16File = "parakeet_unified_encoder_streaming_70_13_13.mlmodelc";
inline constexpr std::string_view offlineEncoderInt8File = "parakeet_unified_encoder_int8.mlmodelc";
inline constexpr std::string_view offlineEncoderFp16File = "parakeet_unified_encoder.mlmodelc";
inline constexpr std::string_view decoderFile = "parakeet_unified_decoder.mlmodelc";
inline constexpr std::string_view jointDecisionFile = "parakeet_unified_joint_decision_single_step.mlmodelc";
inline constexpr std::string_view vocab = "vocab.json";
inline constexpr std::string_view metadata = "metadata.json";

std::string streamingEncoderFile(UnifiedEncoderPrecision precision, std::string_view contextSuffix);
std::string offlineEncoderFile(UnifiedEncoderPrecision precision);
// A variant beginning with "offline" adds the offline encoder ("...fp16" picks
// the float one); the streaming encoder is never part of the set.
ModelFileSet requiredModels(std::optional<std::string_view> variant);
}  // namespace ParakeetUnified

// Multilingual unified recogniser.
namespace NemotronUnified {
inline constexpr std::string_view decoderFile = "nemotron_unified_decoder.mlmodelc";
inline constexpr std::string_view jointDecisionFile = "nemotron_unified_joint_decision_single_step.mlmodelc";
inline constexpr std::string_view vocab = "vocab.json";
inline constexpr std::string_view metadata = "metadata.json";

std::string streamingEncoderFile(UnifiedEncoderPrecision precision, std::string_view contextSuffix);
// The offline encoder of the multilingual family, whatever the language.
std::string offlineEncoderFile(UnifiedEncoderPrecision precision);
ModelFileSet requiredModels(std::optional<std::string_view> variant);
}  // namespace NemotronUnified

}  // namespace sonvex::ModelNames
