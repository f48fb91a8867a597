#include "SonvexAudio/Core/Catalogue/ModelNames.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace sonvex {
namespace {

using ModelNames::requiredModels;

struct Row {
    Repo repo;
    std::optional<std::string> variant;
    ModelFileSet expected;
};

const ModelFileSet v3Int8{"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecisionv3.mlmodelc"};
const ModelFileSet chunkedDiarizer{"pyannote_segmentation.mlmodelc", "wespeaker_v2.mlmodelc"};
const ModelFileSet offlineDiarizer{"Segmentation.mlmodelc", "FBank.mlmodelc", "Embedding.mlmodelc", "PldaRho.mlmodelc",
                                   "plda-parameters.json"};
const ModelFileSet kokoroCore{"KokoroAlbert.mlmodelc",     "KokoroPostAlbert.mlmodelc", "KokoroAlignment.mlmodelc",
                              "KokoroProsody_v2.mlmodelc", "KokoroNoise_v2.mlmodelc",   "KokoroVocoder.mlmodelc",
                              "KokoroTail_v2.mlmodelc"};
const ModelFileSet sortformerFp16{
    "v3/fp16/Sortformer_v2.mlmodelc",           "v3/fp16/Sortformer_v2.1.mlmodelc",
    "v3/fp16/SortformerNvidiaLow_v2.mlmodelc",  "v3/fp16/SortformerNvidiaLow_v2.1.mlmodelc",
    "v3/fp16/SortformerNvidiaHigh_v2.mlmodelc", "v3/fp16/SortformerNvidiaHigh_v2.1.mlmodelc",
    "v3/fp16/SortformerEfficient_v2.1.mlmodelc"};
const ModelFileSet lumset{"LumsetText.mlmodelc", "LumsetAcoustic.mlmodelc", "vocab.json"};
const ModelFileSet cadrel{"synthesizer_f256.mlmodelc",  "synthesizer_f384.mlmodelc",  "synthesizer_f512.mlmodelc",
                          "synthesizer_f640.mlmodelc",  "synthesizer_f768.mlmodelc",  "synthesizer_f896.mlmodelc",
                          "synthesizer_f1024.mlmodelc", "synthesizer_f2048.mlmodelc", "encoder.mlmodelc"};
const ModelFileSet eou{"streaming_encoder.mlmodelc", "decoder.mlmodelc", "joint_decision.mlmodelc", "vocab.json"};
const ModelFileSet nemotronStreaming{"preprocessor.mlmodelc", "encoder/encoder_int8.mlmodelc", "decoder.mlmodelc",
                                     "joint.mlmodelc",        "decoder_joint.mlmodelc",        "tokenizer.json",
                                     "metadata.json"};
const ModelFileSet ctc{"MelSpectrogram.mlmodelc", "AudioEncoder.mlmodelc", "vocab.json"};
const ModelFileSet localVqeAll{"localvqe-v1.3-4.8M-16ms.mlmodelc", "localvqe-v1.3-4.8M-256ms.mlmodelc",
                               "localvqe-v1.2-1.3M-16ms.mlmodelc", "localvqe-v1.2-1.3M-256ms.mlmodelc"};
const ModelFileSet lfmShared{"coreml/AudioEncoder-fp16.mlmodelc", "assets/config.json", "assets/tokenizer.json",
                             "assets/embed_tokens.f16.bin"};
const ModelFileSet lfmCodec{"coreml/CodecDecoder-fp16.mlmodelc", "assets/codebook_embedding.f16.bin",
                            "assets/codec_head.f32.bin"};

ModelFileSet unionOf(const std::vector<ModelFileSet>& sets) {
    ModelFileSet all;
    for (const auto& set : sets) {
        all.insert(set.begin(), set.end());
    }
    return all;
}

const ModelFileSet lfmLanguage{"coreml/LFM3-A-C4160-int8b32.mlmodelc", "coreml/LFM3-B-C4160-int8b32.mlmodelc",
                               "coreml/LFM3-Head-int8b32.mlmodelc"};

ModelFileSet lseendAll() {
    ModelFileSet files;
    for (const char* variant : {"ami", "ch", "dih2", "dih3"}) {
        for (const char* step : {"100ms", "200ms", "300ms", "400ms", "500ms"}) {
            files.insert(std::string(step) + "/ls_eend_" + variant + "_" + step + ".mlmodelc");
        }
    }
    return files;
}

// Every case without a variant, then the variant rules. The LuxTTS default
// depends on the environment and is checked on its own below.
std::vector<Row> rows() {
    const ModelFileSet noFiles;
    return {
        {Repo::tamsel, std::nullopt, {"tamsel_fp16_options32.mlmodelc"}},
        {Repo::tamsel, "anything", {"tamsel_fp16_options32.mlmodelc"}},
        {Repo::vad, std::nullopt, {"silero-vad-unified-256ms-v6.2.1.mlmodelc"}},
        {Repo::localVqe, std::nullopt, localVqeAll},
        {Repo::localVqe, "v1.2-256ms", {"localvqe-v1.2-1.3M-256ms.mlmodelc"}},
        {Repo::localVqe, "v1.3-16ms", {"localvqe-v1.3-4.8M-16ms.mlmodelc"}},
        {Repo::localVqe, "V1.2-256ms", localVqeAll},
        {Repo::localVqe, "v1.2", localVqeAll},
        {Repo::parakeetV3, std::nullopt, v3Int8},
        {Repo::parakeetV3,
         "int8-v2",
         {"Preprocessor.mlmodelc", "Encoder_v2.mlmodelc", "Decoder.mlmodelc", "JointDecisionv3.mlmodelc"}},
        {Repo::parakeetV3,
         "int4",
         {"Preprocessor.mlmodelc", "EncoderInt4.mlmodelc", "Decoder.mlmodelc", "JointDecisionv3.mlmodelc"}},
        {Repo::parakeetV3, "int8_v2", v3Int8},
        {Repo::parakeetV3, "INT4", v3Int8},
        {Repo::parakeetTavrix, std::nullopt, v3Int8},
        {Repo::parakeetOxlen, std::nullopt, v3Int8},
        {Repo::pelnar2, std::nullopt, v3Int8},
        {Repo::pelnar25, "int4", v3Int8},
        {Repo::dusmer3, "int8-v2", v3Int8},
        {Repo::dusmer3Clean, std::nullopt, v3Int8},
        {Repo::parakeetV2,
         std::nullopt,
         {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecision.mlmodelc"}},
        {Repo::parakeetCtc110m, std::nullopt, ctc},
        {Repo::parakeetCtc06b, "int8", ctc},
        {Repo::senseVoiceSmall, std::nullopt, {"SenseVoicePreprocessor.mlmodelc", "SenseVoiceSmall.mlmodelc"}},
        {Repo::senseVoiceSmall, "int8", {"SenseVoicePreprocessor.mlmodelc", "SenseVoiceSmall_int8.mlmodelc"}},
        {Repo::senseVoiceSmall, "fp32", {"SenseVoicePreprocessor.mlmodelc", "SenseVoiceSmall_fp32.mlmodelc"}},
        {Repo::senseVoiceSmall, "INT8", {"SenseVoicePreprocessor.mlmodelc", "SenseVoiceSmall.mlmodelc"}},
        {Repo::nemotron35TranscribeLite,
         std::nullopt,
         {"coreml/lite_encoder_w48.mlmodelc", "coreml/lite_ctc_head_w48.mlmodelc", "assets/vocab.json",
          "assets/mel_window.bin", "assets/mel_filterbank.bin"}},
        {Repo::lfm3Audio, std::nullopt,
         unionOf(
             {lfmLanguage, lfmShared, lfmCodec, {"coreml/DepthDecoder-fp16.mlmodelc", "assets/depth_tables.f16.bin"}})},
        {Repo::lfm3Audio, "recognition", unionOf({lfmLanguage, lfmShared})},
        {Repo::lfm3Audio, "coreai", unionOf({lfmShared, lfmCodec})},
        {Repo::lfm3Audio, "coreai-recognition", lfmShared},
        {Repo::lfm3AudioCoreAI,
         "recognition",
         {"coreai/LFM3-Audio-u8b32-f16L20-23.aimodel/main.mlirb", "coreai/LFM3-Audio-u8b32-f16L20-23.aimodel/main.hash",
          "coreai/LFM3-Audio-u8b32-f16L20-23.aimodel/metadata.json"}},
        {Repo::lfm3AudioCoreAI,
         std::nullopt,
         {"coreai/LFM3-Audio-u8b32-f16L20-23.aimodel/main.mlirb", "coreai/LFM3-Audio-u8b32-f16L20-23.aimodel/main.hash",
          "coreai/LFM3-Audio-u8b32-f16L20-23.aimodel/metadata.json", "coreai/DepthDecoder-fp16-gpu.aimodel/main.mlirb",
          "coreai/DepthDecoder-fp16-gpu.aimodel/main.hash", "coreai/DepthDecoder-fp16-gpu.aimodel/metadata.json"}},
        {Repo::campPlus, std::nullopt, {"CamPlusPreprocessor_v2.mlmodelc", "CamPlusPlus_v2.mlmodelc"}},
        {Repo::fsmnVad, std::nullopt, {"FsmnVadPreprocessor.mlmodelc", "FsmnVad.mlmodelc"}},
        {Repo::paraformerLargeZh,
         std::nullopt,
         {"ParaformerPreprocessor.mlmodelc", "ParaformerEncoder.mlmodelc", "ParaformerEncoder_int8.mlmodelc",
          "ParaformerCifAlphas.mlmodelc", "ParaformerDecoder.mlmodelc", "ParaformerDecoder_int8.mlmodelc"}},
        {Repo::parakeetJa,
         std::nullopt,
         {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoderv2.mlmodelc", "Jointerv2.mlmodelc"}},
        {Repo::parakeetEou160, std::nullopt, eou},
        {Repo::parakeetEou320, std::nullopt, eou},
        {Repo::parakeetEou1280, std::nullopt, eou},
        {Repo::nemotronStreaming2240, std::nullopt, nemotronStreaming},
        {Repo::nemotronStreaming1120, std::nullopt, nemotronStreaming},
        {Repo::nemotronStreaming560, std::nullopt, nemotronStreaming},
        {Repo::parakeetUnified,
         std::nullopt,
         {"parakeet_unified_decoder.mlmodelc", "parakeet_unified_joint_decision_single_step.mlmodelc", "vocab.json",
          "metadata.json"}},
        {Repo::parakeetUnified,
         "offline-fp16",
         {"parakeet_unified_decoder.mlmodelc", "parakeet_unified_joint_decision_single_step.mlmodelc", "vocab.json",
          "metadata.json", "parakeet_unified_encoder.mlmodelc"}},
        {Repo::parakeetUnified,
         "offline",
         {"parakeet_unified_decoder.mlmodelc", "parakeet_unified_joint_decision_single_step.mlmodelc", "vocab.json",
          "metadata.json", "parakeet_unified_encoder_int8.mlmodelc"}},
        {Repo::parakeetUnified,
         "fp16",
         {"parakeet_unified_decoder.mlmodelc", "parakeet_unified_joint_decision_single_step.mlmodelc", "vocab.json",
          "metadata.json"}},
        {Repo::nemotronUnified,
         "offline-fp16",
         {"nemotron_unified_decoder.mlmodelc", "nemotron_unified_joint_decision_single_step.mlmodelc", "vocab.json",
          "metadata.json", "nemotron_unified_encoder.mlmodelc"}},
        {Repo::nemotronUnified,
         "offline",
         {"nemotron_unified_decoder.mlmodelc", "nemotron_unified_joint_decision_single_step.mlmodelc", "vocab.json",
          "metadata.json", "nemotron_unified_encoder_int8.mlmodelc"}},
        {Repo::nemotronUnified,
         std::nullopt,
         {"nemotron_unified_decoder.mlmodelc", "nemotron_unified_joint_decision_single_step.mlmodelc", "vocab.json",
          "metadata.json"}},
        {Repo::nemotronMultilingual,
         std::nullopt,
         {"preprocessor.mlmodelc", "encoder.mlmodelc", "decoder.mlmodelc", "joint.mlmodelc", "decoder_joint.mlmodelc",
          "decoder_joint_noencproj.mlmodelc", "joint_noencproj_batched.mlmodelc"}},
        {Repo::diarizer, "offline", offlineDiarizer},
        {Repo::diarizer, "Offline", chunkedDiarizer},
        {Repo::diarizer, std::nullopt, chunkedDiarizer},
        {Repo::kokoro, std::nullopt, {"G2PEncoder.mlmodelc", "G2PDecoder.mlmodelc", "g2p_vocab.json"}},
        {Repo::kokoro, "ANE", {"G2PEncoder.mlmodelc", "G2PDecoder.mlmodelc", "g2p_vocab.json"}},
        {Repo::kokoroAne, std::nullopt, unionOf({kokoroCore, {"vocab.json", "af_heart.bin"}})},
        {Repo::kokoroAneZh, std::nullopt,
         unionOf({kokoroCore, {"vocab.json", "voices/zf_001.bin", "g2pw/g2pw.mlmodelc"}})},
        {Repo::kokoroAneJa, std::nullopt, unionOf({kokoroCore, {"vocab.json", "voices/jf_alpha.bin"}})},
        {Repo::sortformer, std::nullopt, sortformerFp16},
        {Repo::sortformer, "v3/palettized/Sortformer_v2.1.mlmodelc", {"v3/palettized/Sortformer_v2.1.mlmodelc"}},
        {Repo::nemotron3Diarization, std::nullopt, {"learnable_sil_emb.bin", "pre_encode_proj_t.bin"}},
        {Repo::nemotron3Diarization, "nemotron3_diarizer_1120ms.mlmodelc", {"nemotron3_diarizer_1120ms.mlmodelc"}},
        {Repo::lseendAmi, std::nullopt, lseendAll()},
        {Repo::lseendAmi, "100ms/ls_eend_ami_100ms", {"100ms/ls_eend_ami_100ms.mlmodelc"}},
        {Repo::lseendCallHome, std::nullopt, lseendAll()},
        {Repo::lseendDihard2, std::nullopt, lseendAll()},
        {Repo::lseendDihard3, "500ms/ls_eend_dih3_500ms", {"500ms/ls_eend_dih3_500ms.mlmodelc"}},
        {Repo::pocketTts,
         std::nullopt,
         {"cond_prefill.mlmodelc", "flowlm_step.mlmodelc", "flow_decoder_fused.mlmodelc", "mimi_decoder.mlmodelc",
          "constants_bin"}},
        {Repo::multilingualG2p, std::nullopt, {"MultilingualG2PEncoder.mlmodelc", "MultilingualG2PDecoder.mlmodelc"}},
        {Repo::parakeetTdtCtc110m,
         std::nullopt,
         {"Preprocessor.mlmodelc", "Decoder.mlmodelc", "JointDecision.mlmodelc"}},
        {Repo::cohereTranscribeCoreml,
         std::nullopt,
         {"cohere_encoder.mlmodelc", "cohere_decoder_cache_external_v3.mlmodelc", "vocab.json"}},
        {Repo::cohereTranscribeCoreml,
         "v2",
         {"cohere_encoder.mlmodelc", "cohere_decoder_cache_external_v2.mlmodelc", "vocab.json"}},
        {Repo::cohereTranscribeCoreml,
         "v1",
         {"cohere_encoder.mlmodelc", "cohere_decoder_cache_external.mlmodelc", "vocab.json"}},
        {Repo::cohereTranscribeCoreml,
         "v3",
         {"cohere_encoder.mlmodelc", "cohere_decoder_cache_external_v3.mlmodelc", "vocab.json"}},
        {Repo::canary1bV2,
         std::nullopt,
         {"Preprocessor.mlmodelc", "Projection.mlmodelc", "EncoderInt4.mlmodelc", "DecoderInt4.mlmodelc",
          "vocab.json"}},
        {Repo::canary1bV2,
         "fp16",
         {"Preprocessor.mlmodelc", "Projection.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc", "vocab.json"}},
        {Repo::canary1bV2,
         "int8",
         {"Preprocessor.mlmodelc", "Projection.mlmodelc", "EncoderInt8.mlmodelc", "DecoderInt8.mlmodelc",
          "vocab.json"}},
        {Repo::canary1bV2,
         "fp32",
         {"Preprocessor.mlmodelc", "Projection.mlmodelc", "EncoderInt4.mlmodelc", "DecoderInt4.mlmodelc",
          "vocab.json"}},
        {Repo::styletts2,
         std::nullopt,
         {"text_encoder_fp16.mlmodelc", "bert_fp16.mlmodelc", "ref_encoder_fp16.mlmodelc",
          "fused_diffusion_sampler_fp16.mlmodelc", "duration_predictor_fp16.mlmodelc", "fused_f0n_har_source.mlmodelc",
          "decoder_pre_fp16.mlmodelc", "decoder_upsample_fp16.mlmodelc"}},
        {Repo::styletts2, "t128", {"bert_fp16_t128.mlmodelc", "fused_diffusion_sampler_fp16_t128.mlmodelc"}},
        {Repo::styletts2, "t64", {"bert_fp16_t64.mlmodelc", "fused_diffusion_sampler_fp16_t64.mlmodelc"}},
        {Repo::styletts2, "t256", {"bert_fp16_t256.mlmodelc", "fused_diffusion_sampler_fp16_t256.mlmodelc"}},
        {Repo::styletts2,
         "all",
         {"text_encoder_fp16.mlmodelc", "bert_fp16.mlmodelc", "ref_encoder_fp16.mlmodelc",
          "fused_diffusion_sampler_fp16.mlmodelc", "duration_predictor_fp16.mlmodelc", "fused_f0n_har_source.mlmodelc",
          "decoder_pre_fp16.mlmodelc", "decoder_upsample_fp16.mlmodelc", "bert_fp16_t64.mlmodelc",
          "bert_fp16_t128.mlmodelc", "bert_fp16_t256.mlmodelc", "fused_diffusion_sampler_fp16_t64.mlmodelc",
          "fused_diffusion_sampler_fp16_t128.mlmodelc", "fused_diffusion_sampler_fp16_t256.mlmodelc"}},
        {Repo::supertonic3,
         std::nullopt,
         {"TextEncoder_v2.mlmodelc", "DurationPredictor_v2.mlmodelc", "Vocoder.mlmodelc", "tts.json",
          "unicode_indexer.json", "VectorEstimator_v2.mlmodelc"}},
        {Repo::supertonic3,
         "dyn-int8",
         {"TextEncoder_v2.mlmodelc", "DurationPredictor_v2.mlmodelc", "Vocoder.mlmodelc", "tts.json",
          "unicode_indexer.json", "VectorEstimatorVariants/VectorEstimator_v2_int8.mlmodelc"}},
        {Repo::supertonic3,
         "ane-fp16",
         {"TextEncoder_v2.mlmodelc", "DurationPredictor_v2.mlmodelc", "Vocoder.mlmodelc", "tts.json",
          "unicode_indexer.json", "VectorEstimatorVariants/VectorEstimator_v2_L128_fp16.mlmodelc",
          "VectorEstimatorVariants/VectorEstimator_v2_L256_fp16.mlmodelc",
          "VectorEstimatorVariants/VectorEstimator_v2_L512_fp16.mlmodelc"}},
        {Repo::neuTts,
         std::nullopt,
         {"LM-Prefill-T768-M2048-fp16.mlmodelc", "LM-Decode-M2048-fp16-stateful.mlmodelc",
          "NeuCodec-Decoder-fp16.mlmodelc"}},
        {Repo::luxtts,
         "ane",
         {"ane/TextEncoder.mlmodelc", "ane/FmDecoder.mlmodelc", "vocoder/Vocoder282.mlmodelc",
          "vocoder/Vocoder555.mlmodelc", "tokens.txt", "config.json"}},
        {Repo::luxtts,
         "Custom",
         {"Custom/TextEncoder.mlmodelc", "Custom/FmDecoder.mlmodelc", "vocoder/Vocoder282.mlmodelc",
          "vocoder/Vocoder555.mlmodelc", "tokens.txt", "config.json"}},
        {Repo::cadrelMicro, std::nullopt, cadrel},
        {Repo::cadrelNano, std::nullopt, cadrel},
        {Repo::lumsetInt8, std::nullopt, lumset},
        {Repo::lumsetFp32, std::nullopt, lumset},
        {Repo::lumsetV12Int8, std::nullopt, lumset},
        {Repo::lumsetV12Fp32, std::nullopt, lumset},
        {Repo::lumsetV13Int8, std::nullopt, lumset},
        {Repo::lumsetV13Fp32, std::nullopt, lumset},
        {Repo::lumsetV13G2P, std::nullopt, {"LumsetG2P.mlmodelc", "lumset_g2p.json"}},
        {Repo::chatterbox,
         std::nullopt,
         {"T3-Prefill-T256-M1024-fp16.mlmodelc", "T3-Decode-M1024-fp16-stateful.mlmodelc", "Flow-N500-fp16.mlmodelc",
          "HiFT-T1000-fp16.mlmodelc"}},
        {Repo::chatterboxNano,
         std::nullopt,
         {"T3Nano-Prefill-T512-M1536-fp16.mlmodelc", "T3Nano-Decode-M1536-fp16-stateful.mlmodelc",
          "FlowMean-N500-fp16.mlmodelc", "HiFT-T1000-fp16.mlmodelc"}},
        {Repo::chatterboxNano,
         "extended",
         {"T3Nano-Prefill-T512-M1536-fp16.mlmodelc", "T3Nano-Decode-M1536-fp16-stateful.mlmodelc",
          "FlowMean-N1000-fp16.mlmodelc", "HiFT-T2000-fp16.mlmodelc"}},
        {Repo::chatterboxNano,
         "Extended",
         {"T3Nano-Prefill-T512-M1536-fp16.mlmodelc", "T3Nano-Decode-M1536-fp16-stateful.mlmodelc",
          "FlowMean-N500-fp16.mlmodelc", "HiFT-T1000-fp16.mlmodelc"}},
    };
}

TEST(RequiredModels, EveryCaseAndVariantRule) {
    for (const Row& row : rows()) {
        SCOPED_TRACE(toString(row.repo) + " variant " + row.variant.value_or("<none>"));
        const auto variant = row.variant ? std::optional<std::string_view>(*row.variant) : std::nullopt;
        EXPECT_EQ(requiredModels(row.repo, variant), row.expected);
    }
}

TEST(RequiredModels, TableCoversEveryCase) {
    std::set<Repo> covered;
    for (const Row& row : rows()) {
        covered.insert(row.repo);
    }
    for (Repo repo : allCases<Repo>()) {
        EXPECT_TRUE(covered.count(repo) == 1) << toString(repo);
        EXPECT_FALSE(requiredModels(repo).empty()) << toString(repo);
    }
}

// Restores an environment variable when the test ends.
class ScopedEnvironment {
public:
    ScopedEnvironment(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            saved_ = old;
        }
        apply(value);
    }
    ~ScopedEnvironment() { apply(saved_); }

private:
    void apply(const std::optional<std::string>& value) {
        if (value) {
            ::setenv(name_, value->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    const char* name_;
    std::optional<std::string> saved_;
};

TEST(RequiredModels, LuxTtsWithoutVariantFollowsTheEnvironment) {
    const ModelFileSet shared{"vocoder/Vocoder282.mlmodelc", "vocoder/Vocoder555.mlmodelc", "tokens.txt",
                              "config.json"};
    const struct {
        std::optional<std::string> environment;
        std::string expectedVariant;
    } cases[] = {
        {std::nullopt, "gpu"},       {std::string(" ANE \n"), "ane"}, {std::string("\tGpu"), "gpu"},
        {std::string("cpu"), "gpu"}, {std::string(""), "gpu"},        {std::string("an e"), "gpu"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.environment.value_or("<unset>"));
        ScopedEnvironment environment("SONVEXAUDIO_LUXTTS_VARIANT", testCase.environment);
        EXPECT_EQ(ModelNames::LuxTts::defaultVariant(), testCase.expectedVariant);
        ModelFileSet expected = shared;
        expected.insert(testCase.expectedVariant + "/TextEncoder.mlmodelc");
        expected.insert(testCase.expectedVariant + "/FmDecoder.mlmodelc");
        EXPECT_EQ(requiredModels(Repo::luxtts), expected);
        // A given variant is used as given, whatever the environment says.
        EXPECT_TRUE(requiredModels(Repo::luxtts, "ane").count("ane/TextEncoder.mlmodelc"));
    }
}

}  // namespace
}  // namespace sonvex
