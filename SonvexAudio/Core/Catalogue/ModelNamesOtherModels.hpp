/*
 * Declares the file-name constants and required-set builders of the remaining families. Most
 * families pair bare model names with file names, which are the bare name plus ".mlmodelc", in
 * some cases under a subfolder. The matching source turns these constants into sets; Canary and
 * LFM3Audio instead pass bare names through compiledBundle. Assets such as vocabularies sit beside
 * the models in the same folder, and two families declare a vocabulary that their required set
 * leaves out.
 */
#pragma once

// File names and required sets of the other recognisers (Canary, Cohere,
// SenseVoice, Paraformer, Nemotron Transcribe Lite, LFM3-Audio), the option
// classifier and the audio models (voice activity, speaker embedding, echo
// cancellation).

#include "SonvexAudio/Core/Catalogue/CanaryPrecision.hpp"
#include "SonvexAudio/Core/Catalogue/LocalVqeVariant.hpp"
#include "SonvexAudio/Core/Catalogue/ModelFileSet.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace sonvex::ModelNames {

namespace Canary {
// Bare names: requiredModels passes the chosen encoder and decoder names through compiledBundle,
// because only the preprocessor and projection have file constants.
inline constexpr std::string_view preprocessor = "Preprocessor";
inline constexpr std::string_view projection = "Projection";
inline constexpr std::string_view encoder = "Encoder";
inline constexpr std::string_view encoderInt4 = "EncoderInt4";
inline constexpr std::string_view encoderInt8 = "EncoderInt8";
inline constexpr std::string_view decoder = "Decoder";
inline constexpr std::string_view decoderInt4 = "DecoderInt4";
inline constexpr std::string_view decoderInt8 = "DecoderInt8";
inline constexpr std::string_view preprocessorFile = "Preprocessor.mlmodelc";
inline constexpr std::string_view projectionFile = "Projection.mlmodelc";
// Part of every precision's set, unlike the vocabularies of SenseVoice and Paraformer.
inline constexpr std::string_view vocabularyFile = "vocab.json";

ModelFileSet requiredModels(CanaryPrecision precision);
}  // namespace Canary

// Encoder and decoder with an externally held key-value cache, in three generations.
namespace CohereTranscribe {
inline constexpr std::string_view encoder = "cohere_encoder";
inline constexpr std::string_view decoderCacheExternal = "cohere_decoder_cache_external";
inline constexpr std::string_view decoderCacheExternalV2 = "cohere_decoder_cache_external_v2";
inline constexpr std::string_view decoderCacheExternalV3 = "cohere_decoder_cache_external_v3";
inline constexpr std::string_view vocab = "vocab.json";
inline constexpr std::string_view encoderCompiledFile = "cohere_encoder.mlmodelc";
inline constexpr std::string_view decoderCacheExternalCompiledFile = "cohere_decoder_cache_external.mlmodelc";
inline constexpr std::string_view decoderCacheExternalV2CompiledFile = "cohere_decoder_cache_external_v2.mlmodelc";
inline constexpr std::string_view decoderCacheExternalV3CompiledFile = "cohere_decoder_cache_external_v3.mlmodelc";

const ModelFileSet& requiredModels();
const ModelFileSet& requiredModelsV2();
const ModelFileSet& requiredModelsLegacy();
}  // namespace CohereTranscribe

namespace SenseVoice {
// requiredModels() always uses the default encoder; the int8 and fp32 encoders are reachable only
// through the precision overload.
inline constexpr std::string_view preprocessor = "SenseVoicePreprocessor";
inline constexpr std::string_view encoder = "SenseVoiceSmall";
inline constexpr std::string_view encoderInt8 = "SenseVoiceSmall_int8";
inline constexpr std::string_view encoderFp32 = "SenseVoiceSmall_fp32";
inline constexpr std::string_view preprocessorFile = "SenseVoicePreprocessor.mlmodelc";
inline constexpr std::string_view encoderFile = "SenseVoiceSmall.mlmodelc";
inline constexpr std::string_view encoderInt8File = "SenseVoiceSmall_int8.mlmodelc";
inline constexpr std::string_view encoderFp32File = "SenseVoiceSmall_fp32.mlmodelc";
inline constexpr std::string_view vocabularyFile = "vocab.json";

const ModelFileSet& requiredModels();
// "int8" and "fp32" pick their encoders (exact, case-sensitive); anything else
// the default one. The vocabulary is never part of the set.
ModelFileSet requiredModels(std::optional<std::string_view> precision);
}  // namespace SenseVoice

// Mandarin Paraformer with a CIF predictor.
namespace ParaformerZh {
inline constexpr std::string_view preprocessor = "ParaformerPreprocessor";
inline constexpr std::string_view encoder = "ParaformerEncoder";
inline constexpr std::string_view encoderInt8 = "ParaformerEncoder_int8";
inline constexpr std::string_view cifAlphas = "ParaformerCifAlphas";
inline constexpr std::string_view decoder = "ParaformerDecoder";
inline constexpr std::string_view decoderInt8 = "ParaformerDecoder_int8";
inline constexpr std::string_view preprocessorFile = "ParaformerPreprocessor.mlmodelc";
// The required set lists both the default and the int8 encoder and decoder, so the folder counts
// as complete only when both precisions are present.
inline constexpr std::string_view encoderFile = "ParaformerEncoder.mlmodelc";
inline constexpr std::string_view encoderInt8File = "ParaformerEncoder_int8.mlmodelc";
inline constexpr std::string_view cifAlphasFile = "ParaformerCifAlphas.mlmodelc";
inline constexpr std::string_view decoderFile = "ParaformerDecoder.mlmodelc";
inline constexpr std::string_view decoderInt8File = "ParaformerDecoder_int8.mlmodelc";
// Not part of the required set.
inline constexpr std::string_view vocabularyFile = "vocab.json";

const ModelFileSet& requiredModels();
}  // namespace ParaformerZh

namespace NemotronTranscribeLite {
// The w48 models sit under "coreml/" and the three assets under "assets/", and each file constant
// already carries its subfolder.
inline constexpr std::string_view encoder = "lite_encoder_w48";
inline constexpr std::string_view ctcHead = "lite_ctc_head_w48";
inline constexpr std::string_view encoderFile = "coreml/lite_encoder_w48.mlmodelc";
inline constexpr std::string_view ctcHeadFile = "coreml/lite_ctc_head_w48.mlmodelc";
inline constexpr std::string_view vocabularyFile = "assets/vocab.json";
inline constexpr std::string_view melWindowFile = "assets/mel_window.bin";
inline constexpr std::string_view melFilterbankFile = "assets/mel_filterbank.bin";

const ModelFileSet& requiredModels();
}  // namespace NemotronTranscribeLite

// Audio language-model recogniser and its speech output path: compiled models
// under "coreml/", the newer runtime's bundles under "coreai/", assets under
// "assets/".
namespace LFM3Audio {
// Each stage and the head become compiledModelFile entries, which together make up languageModels.
inline constexpr std::array<std::string_view, 2> backboneStages{"LFM3-A-C4160-int8b32", "LFM3-B-C4160-int8b32"};
inline constexpr std::string_view head = "LFM3-Head-int8b32";
inline constexpr std::string_view encoder = "AudioEncoder-fp16";
inline constexpr std::string_view depthDecoder = "DepthDecoder-fp16";
inline constexpr std::string_view codec = "CodecDecoder-fp16";
// Names of the two bundles of the newer runtime; each becomes a folder under "coreai/" ending in
// ".aimodel".
inline constexpr std::string_view coreAILanguageModel = "LFM3-Audio-u8b32-f16L20-23";
inline constexpr std::string_view coreAIDepthDecoder = "DepthDecoder-fp16-gpu";
// The config, tokenizer and embedding table join the encoder in sharedRecognitionModels.
inline constexpr std::string_view packConfigFile = "assets/config.json";
inline constexpr std::string_view tokenizerFile = "assets/tokenizer.json";
inline constexpr std::string_view embeddingFile = "assets/embed_tokens.f16.bin";
// The codebook and codec head go with the codec model in speechCodecModels, and the depth tables
// go with the depth decoder in speechModels.
inline constexpr std::string_view codebookFile = "assets/codebook_embedding.f16.bin";
inline constexpr std::string_view depthTablesFile = "assets/depth_tables.f16.bin";
inline constexpr std::string_view codecHeadFile = "assets/codec_head.f32.bin";

// Puts "coreml/" in front of compiledBundle of the name.
std::string compiledModelFile(std::string_view name);
std::string coreAIBundleFile(std::string_view name);
// The three entries inside a bundle of the newer runtime.
ModelFileSet coreAIBundleFiles(std::string_view name);

// The static sets nest: recognitionModels joins languageModels and sharedRecognitionModels,
// speechModels extends speechCodecModels, and requiredModels joins recognition and speech.
const ModelFileSet& languageModels();
const ModelFileSet& sharedRecognitionModels();
const ModelFileSet& recognitionModels();
const ModelFileSet& speechCodecModels();
const ModelFileSet& speechModels();
const ModelFileSet& requiredModels();
const ModelFileSet& coreAIRequiredModels();

// The texts "recognition", "coreai" and "coreai-recognition" pick subsets; both coreai variants
// drop the compiled language models, whose bundles coreAIRequiredModels lists instead.
ModelFileSet requiredModels(std::optional<std::string_view> variant);
// Only "recognition" narrows the set, down to the language model bundle.
ModelFileSet coreAIRequiredModels(std::optional<std::string_view> variant);
}  // namespace LFM3Audio

// Option classifier.
namespace Tamsel {
// The only required file is the compiled form of this name.
inline constexpr std::string_view model = "tamsel_fp16_options32";
inline constexpr std::string_view modelFile = "tamsel_fp16_options32.mlmodelc";

const ModelFileSet& requiredModels();
}  // namespace Tamsel

// Silero voice-activity detector.
namespace VAD {
// The bare name and the file differ only by the compiled extension; the set holds the file.
inline constexpr std::string_view sileroVad = "silero-vad-unified-256ms-v6.2.1";
inline constexpr std::string_view sileroVadFile = "silero-vad-unified-256ms-v6.2.1.mlmodelc";

const ModelFileSet& requiredModels();
}  // namespace VAD

namespace FsmnVad {
// Both the preprocessor and the scorer are required.
inline constexpr std::string_view preprocessor = "FsmnVadPreprocessor";
inline constexpr std::string_view scorer = "FsmnVad";
inline constexpr std::string_view preprocessorFile = "FsmnVadPreprocessor.mlmodelc";
inline constexpr std::string_view scorerFile = "FsmnVad.mlmodelc";

const ModelFileSet& requiredModels();
}  // namespace FsmnVad

// CAM++ speaker embedder.
namespace CampPlus {
// Both the preprocessor and the model are required and carry the same version suffix.
inline constexpr std::string_view preprocessor = "CamPlusPreprocessor_v2";
inline constexpr std::string_view model = "CamPlusPlus_v2";
inline constexpr std::string_view preprocessorFile = "CamPlusPreprocessor_v2.mlmodelc";
inline constexpr std::string_view modelFile = "CamPlusPlus_v2.mlmodelc";

const ModelFileSet& requiredModels();
}  // namespace CampPlus

// Echo canceller: one compiled model per model version and chunk length.
namespace LocalVQE {
// Gives one stem for v13 and another for every other version; modelFile appends the chunk text and
// the extension.
std::string_view modelStem(LocalVqeVariant variant);
std::string modelFile(LocalVqeVariant variant, LocalVqeChunk chunk);
// Text compared with the caller's variant; unlike modelFile, it starts from the variant's own
// text, not the stem.
std::string variantKey(LocalVqeVariant variant, LocalVqeChunk chunk);
// Every version and chunk combination, built once.
const ModelFileSet& allModels();
// The one model whose variant key equals the variant, else all four.
ModelFileSet requiredModels(std::optional<std::string_view> variant);
}  // namespace LocalVQE

}  // namespace sonvex::ModelNames
