#pragma once

// File names and required sets of Kokoro on the Neural Engine, the two
// grapheme-to-phoneme converters and the language-model speech synthesisers
// NeuTTS, Chatterbox and Chatterbox Nano.

#include "SonvexAudio/Core/Catalogue/ChatterboxNanoOutputCapacity.hpp"
#include "SonvexAudio/Core/Catalogue/ModelFileSet.hpp"

#include <array>
#include <string_view>

namespace sonvex::ModelNames {

// The Kokoro model constants already carry ".mlmodelc".
namespace KokoroAne {
inline constexpr std::string_view albert = "KokoroAlbert.mlmodelc";
inline constexpr std::string_view postAlbert = "KokoroPostAlbert.mlmodelc";
inline constexpr std::string_view alignment = "KokoroAlignment.mlmodelc";
inline constexpr std::string_view prosody = "KokoroProsody_v2.mlmodelc";
inline constexpr std::string_view noise = "KokoroNoise_v2.mlmodelc";
inline constexpr std::string_view vocoder = "KokoroVocoder.mlmodelc";
inline constexpr std::string_view vocoderFloat32 = "KokoroVocoder_v2.mlmodelc";
inline constexpr std::string_view tail = "KokoroTail_v2.mlmodelc";
inline constexpr std::string_view vocab = "vocab.json";
inline constexpr std::string_view defaultVoiceFile = "af_heart.bin";
inline constexpr std::string_view defaultVoiceFileZh = "voices/zf_001.bin";
inline constexpr std::string_view defaultVoiceFileJa = "voices/jf_alpha.bin";
inline constexpr std::string_view g2pwModelZh = "g2pw/g2pw.mlmodelc";

// The 32-bit vocoder is optional and never required.
const ModelFileSet& requiredCoreMLModels();
ModelFileSet requiredModels();
ModelFileSet requiredModelsZh();
ModelFileSet requiredModelsJa();
}  // namespace KokoroAne

// Grapheme-to-phoneme encoder and decoder used with Kokoro.
namespace G2P {
inline constexpr std::string_view encoder = "G2PEncoder";
inline constexpr std::string_view decoder = "G2PDecoder";
inline constexpr std::string_view vocabulary = "g2p_vocab";
inline constexpr std::string_view encoderFile = "G2PEncoder.mlmodelc";
inline constexpr std::string_view decoderFile = "G2PDecoder.mlmodelc";
inline constexpr std::string_view vocabularyFile = "g2p_vocab.json";

const ModelFileSet& requiredModels();
}  // namespace G2P

// Byte-level multilingual grapheme-to-phoneme model.
namespace MultilingualG2P {
inline constexpr std::string_view encoder = "MultilingualG2PEncoder";
inline constexpr std::string_view decoder = "MultilingualG2PDecoder";
inline constexpr std::string_view encoderFile = "MultilingualG2PEncoder.mlmodelc";
inline constexpr std::string_view decoderFile = "MultilingualG2PDecoder.mlmodelc";

const ModelFileSet& requiredModels();
}  // namespace MultilingualG2P

// Prefill and stateful decode language models and a neural codec decoder.
namespace NeuTts {
inline constexpr std::string_view prefillFile = "LM-Prefill-T768-M2048-fp16.mlmodelc";
inline constexpr std::string_view decodeFile = "LM-Decode-M2048-fp16-stateful.mlmodelc";
inline constexpr std::string_view codecFile = "NeuCodec-Decoder-fp16.mlmodelc";
inline constexpr std::string_view tokenizerFile = "tokenizer.json";

// The tokenizer is not part of the set.
const ModelFileSet& requiredModels();
}  // namespace NeuTts

// Multilingual Chatterbox: T3 prefill and stateful decode, flow model, HiFT vocoder.
namespace Chatterbox {
inline constexpr std::string_view prefillFile = "T3-Prefill-T256-M1024-fp16.mlmodelc";
inline constexpr std::string_view decodeFile = "T3-Decode-M1024-fp16-stateful.mlmodelc";
inline constexpr std::string_view flowFile = "Flow-N500-fp16.mlmodelc";
inline constexpr std::string_view vocoderFile = "HiFT-T1000-fp16.mlmodelc";
inline constexpr std::string_view tablesFile = "tables/tables.safetensors";
inline constexpr std::string_view defaultVoiceFile = "tables/voice-default.safetensors";
inline constexpr std::string_view tokenizerFile = "tokenizer/grapheme_mtl_merged_expanded_v1.json";

inline constexpr std::array<std::string_view, 3> auxFiles{tablesFile, defaultVoiceFile, tokenizerFile};

const ModelFileSet& requiredModels();
}  // namespace Chatterbox

namespace ChatterboxNano {
inline constexpr std::string_view prefillFile = "T3Nano-Prefill-T512-M1536-fp16.mlmodelc";
inline constexpr std::string_view decodeFile = "T3Nano-Decode-M1536-fp16-stateful.mlmodelc";
inline constexpr std::string_view flowFile = "FlowMean-N500-fp16.mlmodelc";
inline constexpr std::string_view vocoderFile = "HiFT-T1000-fp16.mlmodelc";
inline constexpr std::string_view flowFileExtended = "FlowMean-N1000-fp16.mlmodelc";
inline constexpr std::string_view vocoderFileExtended = "HiFT-T2000-fp16.mlmodelc";
inline constexpr std::string_view tablesFile = "tables/tables.safetensors";
inline constexpr std::string_view defaultVoiceFile = "tables/voice-default.safetensors";
inline constexpr std::string_view vocabFile = "tokenizer/vocab.json";
inline constexpr std::string_view mergesFile = "tokenizer/merges.txt";
inline constexpr std::string_view addedTokensFile = "tokenizer/added_tokens.json";

inline constexpr std::array<std::string_view, 5> auxFiles{tablesFile, defaultVoiceFile, vocabFile, mergesFile,
                                                          addedTokensFile};

// The standard capacity's models.
const ModelFileSet& requiredModels();
// Both capacities share the prefill and decode models.
ModelFileSet requiredModels(ChatterboxNanoOutputCapacity capacity);
}  // namespace ChatterboxNano

}  // namespace sonvex::ModelNames
