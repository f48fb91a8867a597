/*
 * Declares the bare names and file names of every synthesis model and data file, along with the
 * functions that assemble required sets from them. A bare name plus ".mlmodelc" gives the matching
 * file constant; nested paths such as "vocoder/..." name files inside sub-folders. The constants
 * are constexpr string_views over literals, so views returned from them never dangle. The set
 * functions choose among these constants by precision, placement, token or frame bucket, or
 * variant string.
 */
#pragma once

// File names, variants and required sets of the speech-synthesis families
// PocketTTS, StyleTTS2, Supertonic 3, LuxTTS, Cadrel and Lumset.

#include "SonvexAudio/Core/Catalogue/ModelFileSet.hpp"
#include "SonvexAudio/Core/Catalogue/PocketTtsPrecision.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace sonvex::ModelNames {

namespace PocketTTS {
// Each bare name equals its file constant below without ".mlmodelc", so a rename must change both.
inline constexpr std::string_view condStep = "cond_step";
inline constexpr std::string_view condPrefill = "cond_prefill";
inline constexpr std::string_view condPrefillAne = "cond_prefill_ane";
inline constexpr std::string_view flowlmStep = "flowlm_step";
inline constexpr std::string_view flowlmStepV2 = "flowlm_stepv2";
inline constexpr std::string_view flowlmStepAne = "flowlm_step_ane";
inline constexpr std::string_view flowDecoder = "flow_decoder";
inline constexpr std::string_view flowDecoderFused = "flow_decoder_fused";
inline constexpr std::string_view pocketState = "pocket_state";
inline constexpr std::string_view mimiDecoder = "mimi_decoder";
// mimiEncoder names the v2 encoder; V3 has its own constant.
inline constexpr std::string_view mimiEncoder = "mimi_encoderv2";
inline constexpr std::string_view mimiEncoderV3 = "mimi_encoderv3";

inline constexpr std::string_view condStepFile = "cond_step.mlmodelc";
inline constexpr std::string_view condPrefillFile = "cond_prefill.mlmodelc";
inline constexpr std::string_view condPrefillAneFile = "cond_prefill_ane.mlmodelc";
inline constexpr std::string_view flowlmStepFile = "flowlm_step.mlmodelc";
inline constexpr std::string_view flowlmStepV2File = "flowlm_stepv2.mlmodelc";
inline constexpr std::string_view flowlmStepAneFile = "flowlm_step_ane.mlmodelc";
inline constexpr std::string_view flowDecoderFile = "flow_decoder.mlmodelc";
inline constexpr std::string_view flowDecoderFusedFile = "flow_decoder_fused.mlmodelc";
inline constexpr std::string_view pocketStateFile = "pocket_state.mlmodelc";
inline constexpr std::string_view mimiDecoderFile = "mimi_decoder.mlmodelc";
inline constexpr std::string_view mimiEncoderFile = "mimi_encoderv2.mlmodelc";
inline constexpr std::string_view mimiEncoderV3File = "mimi_encoderv3.mlmodelc";

// A folder of constant tables.
inline constexpr std::string_view constantsBinDir = "constants_bin";
inline constexpr std::string_view speakerProjWeightFile = "speaker_proj_weight.bin";
inline constexpr std::string_view encoderRecoverPinvFile = "encoder_recover_pinv.bin";

// Function names of the stateful model "pocket_state".
namespace StateFunction {
inline constexpr std::string_view writeState = "write_state";
inline constexpr std::string_view prefill = "prefill";
inline constexpr std::string_view generate = "generate";
inline constexpr std::string_view decode = "decode";
inline constexpr std::string_view generateDecode = "generate_decode";
}  // namespace StateFunction

// fp16 maps to flowlm_step; every other precision maps to flowlm_stepv2.
std::string_view flowlmStepFileFor(PocketTtsPrecision precision);

// A fixed GPU set built once, identical to requiredModels(fp16, gpu).
const ModelFileSet& requiredModels();
// Equivalent to calling the three-argument overload with gpu placement.
ModelFileSet requiredModels(PocketTtsPrecision precision);
// The ane and aneState placements ignore precision. aneState needs only three entries.
ModelFileSet requiredModels(PocketTtsPrecision precision, PocketTtsModelPlacement placement);
}  // namespace PocketTTS

// The BERT and diffusion-sampler models also exist in buckets of 64, 128 and
// 256 tokens.
namespace StyleTTS2 {
// Every model except fusedF0nHarSource carries the "_fp16" suffix.
inline constexpr std::string_view textEncoder = "text_encoder_fp16";
inline constexpr std::string_view bert = "bert_fp16";
inline constexpr std::string_view refEncoder = "ref_encoder_fp16";
inline constexpr std::string_view fusedDiffusionSampler = "fused_diffusion_sampler_fp16";
inline constexpr std::string_view durationPredictor = "duration_predictor_fp16";
inline constexpr std::string_view fusedF0nHarSource = "fused_f0n_har_source";
inline constexpr std::string_view decoderPre = "decoder_pre_fp16";
inline constexpr std::string_view decoderUpsample = "decoder_upsample_fp16";

inline constexpr std::string_view textEncoderFile = "text_encoder_fp16.mlmodelc";
inline constexpr std::string_view bertFile = "bert_fp16.mlmodelc";
inline constexpr std::string_view refEncoderFile = "ref_encoder_fp16.mlmodelc";
inline constexpr std::string_view fusedDiffusionSamplerFile = "fused_diffusion_sampler_fp16.mlmodelc";
inline constexpr std::string_view durationPredictorFile = "duration_predictor_fp16.mlmodelc";
inline constexpr std::string_view fusedF0nHarSourceFile = "fused_f0n_har_source.mlmodelc";
inline constexpr std::string_view decoderPreFile = "decoder_pre_fp16.mlmodelc";
inline constexpr std::string_view decoderUpsampleFile = "decoder_upsample_fp16.mlmodelc";

// A bucket file is the base name plus "_t" and the token count. allModels holds these six plus the
// eight required models.
inline constexpr std::string_view bertT64File = "bert_fp16_t64.mlmodelc";
inline constexpr std::string_view bertT128File = "bert_fp16_t128.mlmodelc";
inline constexpr std::string_view bertT256File = "bert_fp16_t256.mlmodelc";
inline constexpr std::string_view fusedDiffusionSamplerT64File = "fused_diffusion_sampler_fp16_t64.mlmodelc";
inline constexpr std::string_view fusedDiffusionSamplerT128File = "fused_diffusion_sampler_fp16_t128.mlmodelc";
inline constexpr std::string_view fusedDiffusionSamplerT256File = "fused_diffusion_sampler_fp16_t256.mlmodelc";

// The eight default models, without any bucket files.
const ModelFileSet& requiredModels();
const ModelFileSet& allModels();
// The two bucket files of 64, 128 or 256 tokens; empty for any other count.
ModelFileSet bucketModels(int tokens);
}  // namespace StyleTTS2

namespace Supertonic3 {
// The vectorEstimator bare name is also the stem that vectorEstimatorName extends with
// "_L<bucket>" and "_<suffix>".
inline constexpr std::string_view textEncoder = "TextEncoder_v2";
inline constexpr std::string_view durationPredictor = "DurationPredictor_v2";
inline constexpr std::string_view vectorEstimator = "VectorEstimator_v2";
inline constexpr std::string_view vocoder = "Vocoder";
inline constexpr std::string_view textEncoderFile = "TextEncoder_v2.mlmodelc";
inline constexpr std::string_view durationPredictorFile = "DurationPredictor_v2.mlmodelc";
inline constexpr std::string_view vectorEstimatorFile = "VectorEstimator_v2.mlmodelc";
inline constexpr std::string_view vocoderFile = "Vocoder.mlmodelc";
inline constexpr std::string_view configFile = "tts.json";
inline constexpr std::string_view unicodeIndexerFile = "unicode_indexer.json";
// The folder that holds every estimator named by a suffix or a bucket. The default
// vectorEstimatorFile stays at the top level.
inline constexpr std::string_view variantsSubdir = "VectorEstimatorVariants";
// One estimator per entry is required for an "ane-" variant, three files in all.
inline constexpr std::array<int, 3> aneBuckets{128, 256, 512};

const ModelFileSet& requiredModels();
// Calling requiredFiles() with no argument selects this overload, while passing std::nullopt
// selects the variant overload. Both give the same six names.
const ModelFileSet& requiredFiles();
const ModelFileSet& sharedModelFiles();
const ModelFileSet& companionFiles();

// An absent bucket and suffix leave the bare "VectorEstimator_v2".
std::string vectorEstimatorName(std::optional<std::string_view> precisionSuffix, std::optional<int> bucket);
// Any suffix or bucket places the file in the variants folder.
std::string vectorEstimatorFileFor(std::optional<std::string_view> precisionSuffix, std::optional<int> bucket);
// "dyn-<suffix>" adds one dynamic estimator, "ane-<suffix>" one per Neural
// Engine bucket, anything else the default estimator.
ModelFileSet requiredFiles(std::optional<std::string_view> veVariant);
}  // namespace Supertonic3

// Models per variant folder, vocoders shared.
namespace LuxTts {
// These double as folder names: textEncoderFile("gpu") gives "gpu/TextEncoder.mlmodelc".
inline constexpr std::string_view gpuVariant = "gpu";
inline constexpr std::string_view aneVariant = "ane";
inline constexpr std::string_view tokensFile = "tokens.txt";
inline constexpr std::string_view configFile = "config.json";
// Both vocoders sit in a shared folder and are required for every variant.
inline constexpr std::string_view vocoder282File = "vocoder/Vocoder282.mlmodelc";
inline constexpr std::string_view vocoder555File = "vocoder/Vocoder555.mlmodelc";

// Environment variable that overrides the default variant.
inline constexpr const char* variantEnvironmentVariable = "SONVEXAUDIO_LUXTTS_VARIANT";

// "gpu" unless the environment variable names "gpu" or "ane" (in any letter
// case, surrounding white space ignored); read afresh on every call.
std::string defaultVariant();
// Prefixes the variant as a folder, with no checking of the variant.
std::string textEncoderFile(std::string_view variant);
std::string fmDecoderFile(std::string_view variant);
// A given variant is used unchanged; an absent one takes `defaultVariant()`.
ModelFileSet requiredFiles(std::optional<std::string_view> variant);
}  // namespace LuxTts

namespace Cadrel {
// Required together with every frame-bucket synthesizer.
inline constexpr std::string_view encoderFile = "encoder.mlmodelc";
// Frame counts for which a synthesizer model exists.
inline constexpr std::array<int, 8> frameBuckets{256, 384, 512, 640, 768, 896, 1024, 2048};

// Accepts any count. For example, 300 gives "synthesizer_f300.mlmodelc", a name that appears in no
// required set.
std::string synthesizerFile(int frames);
const ModelFileSet& requiredModels();
}  // namespace Cadrel

namespace Lumset {
inline constexpr std::string_view textFile = "LumsetText.mlmodelc";
inline constexpr std::string_view acousticFile = "LumsetAcoustic.mlmodelc";
inline constexpr std::string_view vocabFile = "vocab.json";
inline constexpr std::string_view g2pFile = "LumsetG2P.mlmodelc";
inline constexpr std::string_view g2pDataFile = "lumset_g2p.json";

// Two models plus vocab.json. The G2P files are requested separately through g2pRequiredModels.
const ModelFileSet& requiredModels();
const ModelFileSet& g2pRequiredModels();
}  // namespace Lumset

}  // namespace sonvex::ModelNames
