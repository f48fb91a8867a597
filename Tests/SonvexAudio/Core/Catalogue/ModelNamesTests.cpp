/*
 * Pins the exact raw strings, file names and file sets that the model catalogue produces, so that
 * any renamed, added or dropped file appears as a failed comparison. The enumeration test runs
 * each case through toString in allCases order, and checks that fromRaw accepts only the exact raw
 * text. The other tests compare composed names against literals or named constants, and check the
 * sizes of required-file sets and whether given files belong to them. Two objects are built and
 * inspected: a UnifiedModelFamily, through offlineEncoderFile and equality, and a
 * SortformerConfig, whose fields select a bundle.
 */
#include "SonvexAudio/Core/Catalogue/ModelNames.hpp"
#include "SonvexAudio/NeuralDiarization/SortformerConfig.hpp"
#include "SonvexAudio/StreamingRecognition/UnifiedModelFamily.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace sonvex {
namespace {

namespace MN = ModelNames;

template <class E>
std::vector<std::string> rawValues() {
    std::vector<std::string> values;
    // Values are collected in allCases order, so each comparison below fixes the case order as
    // well as the text.
    for (E value : allCases<E>()) {
        values.emplace_back(toString(value));
    }
    return values;
}

// Raw values in case order, and fromRaw accepting exactly those texts.
TEST(CatalogueEnumerations, RawValuesAndExactLookup) {
    using Strings = std::vector<std::string>;
    EXPECT_EQ(rawValues<ParakeetEncoderPrecision>(), (Strings{"int8", "int8-v2", "int4"}));
    EXPECT_EQ(rawValues<UnifiedEncoderPrecision>(), (Strings{"int8", "fp16"}));
    EXPECT_EQ(rawValues<CanaryPrecision>(), (Strings{"int4", "fp16", "int8"}));
    EXPECT_EQ(rawValues<LocalVqeVariant>(), (Strings{"v1.3", "v1.2"}));
    EXPECT_EQ(rawValues<LocalVqeChunk>(), (Strings{"16ms", "256ms"}));
    EXPECT_EQ(rawValues<PocketTtsModelPlacement>(), (Strings{"gpu", "ane", "ane-state"}));
    EXPECT_EQ(rawValues<ChatterboxNanoOutputCapacity>(), (Strings{"standard", "extended"}));
    EXPECT_EQ(rawValues<MN::Sortformer::ModelPrecision>(), (Strings{"fp16", "palettized"}));
    // For the language enumeration only the count of cases, 26, is pinned.
    EXPECT_EQ(rawValues<NemotronUnifiedLanguage>().size(), 26u);

    EXPECT_EQ(fromRaw<ParakeetEncoderPrecision>("int8-v2"), ParakeetEncoderPrecision::int8V2);
    EXPECT_EQ(fromRaw<PocketTtsModelPlacement>("ane-state"), PocketTtsModelPlacement::aneState);
    // The raw text auto maps to auto_, since auto is a C++ keyword.
    EXPECT_EQ(fromRaw<NemotronUnifiedLanguage>("auto"), NemotronUnifiedLanguage::auto_);
    // fromRaw matches exactly. A different letter case, a different separator, the empty string,
    // or text that names no case (such as "ja") all give nullopt.
    EXPECT_EQ(fromRaw<ParakeetEncoderPrecision>("INT8-V2"), std::nullopt);
    EXPECT_EQ(fromRaw<ParakeetEncoderPrecision>("int8_v2"), std::nullopt);
    EXPECT_EQ(fromRaw<UnifiedEncoderPrecision>("INT8"), std::nullopt);
    EXPECT_EQ(fromRaw<MN::Sortformer::ModelPrecision>("int8"), std::nullopt);
    EXPECT_EQ(fromRaw<ChatterboxNanoOutputCapacity>("Extended"), std::nullopt);
    EXPECT_EQ(fromRaw<NemotronUnifiedLanguage>("ja"), std::nullopt);
    EXPECT_EQ(fromRaw<CanaryPrecision>(""), std::nullopt);

    using MN::LSEEND::StepSize;
    // StepSize parses from an integer count of 100 ms steps, so 1 is step100ms and 5 is step500ms;
    // only 1 through 5 are accepted.
    EXPECT_EQ(fromRaw<StepSize>(5), StepSize::step500ms);
    EXPECT_EQ(fromRaw<StepSize>(1), StepSize::step100ms);
    EXPECT_EQ(fromRaw<StepSize>(0), std::nullopt);
    EXPECT_EQ(fromRaw<StepSize>(6), std::nullopt);
    EXPECT_EQ(fromRaw<StepSize>(-1), std::nullopt);
}

TEST(RecognitionModelNames, EncoderFilesByPrecisionAndFamily) {
    EXPECT_EQ(encoderFileName(ParakeetEncoderPrecision::int8), "Encoder.mlmodelc");
    EXPECT_EQ(encoderFileName(ParakeetEncoderPrecision::int8V2), "Encoder_v2.mlmodelc");
    EXPECT_EQ(encoderFileName(ParakeetEncoderPrecision::int4), "EncoderInt4.mlmodelc");
    EXPECT_EQ(MN::ASR::vocabulary(Repo::parakeetV2), "parakeet_vocab.json");
    EXPECT_EQ(MN::ASR::vocabulary(Repo::dusmer3Clean), "parakeet_vocab.json");

    using P = UnifiedEncoderPrecision;
    // An empty suffix is concatenated as is, leaving an underscore right before the extension.
    EXPECT_EQ(MN::ParakeetUnified::streamingEncoderFile(P::fp16, ""), "parakeet_unified_encoder_streaming_.mlmodelc");
    // The suffix 70_13_13 yields exactly the file named by the matching per-precision constant.
    EXPECT_EQ(MN::ParakeetUnified::streamingEncoderFile(P::int8, "70_13_13"),
              MN::ParakeetUnified::streamingEncoderInt8File);
    EXPECT_EQ(MN::ParakeetUnified::streamingEncoderFile(P::fp16, "70_13_13"),
              MN::ParakeetUnified::streamingEncoderFp16File);
    EXPECT_EQ(MN::ParakeetUnified::offlineEncoderFile(P::int8), MN::ParakeetUnified::offlineEncoderInt8File);
    EXPECT_EQ(MN::ParakeetUnified::offlineEncoderFile(P::fp16), MN::ParakeetUnified::offlineEncoderFp16File);

    // The family's offline encoder looks only at the family, never at the language.
    for (P precision : allCases<P>()) {
        EXPECT_EQ(UnifiedModelFamily::parakeetEnglish().offlineEncoderFile(precision),
                  MN::ParakeetUnified::offlineEncoderFile(precision));
    }
    for (NemotronUnifiedLanguage language : allCases<NemotronUnifiedLanguage>()) {
        const auto family = UnifiedModelFamily::nemotronMultilingual(language);
        EXPECT_EQ(family.offlineEncoderFile(P::int8), "nemotron_unified_encoder_int8.mlmodelc");
        EXPECT_EQ(family.offlineEncoderFile(P::fp16), "nemotron_unified_encoder.mlmodelc");
    }
    // Prompt ids are not case positions: mt is 102 although there are only 26 languages, and auto
    // is 127.
    EXPECT_EQ(promptId(NemotronUnifiedLanguage::auto_), 127);
    EXPECT_EQ(promptId(NemotronUnifiedLanguage::en), 0);
    EXPECT_EQ(promptId(NemotronUnifiedLanguage::mt), 102);
    // Equality compares the language as well as the family, so the same family with another
    // language is unequal.
    EXPECT_EQ(UnifiedModelFamily::nemotronMultilingual(NemotronUnifiedLanguage::de),
              UnifiedModelFamily::nemotronMultilingual(NemotronUnifiedLanguage::de));
    EXPECT_NE(UnifiedModelFamily::nemotronMultilingual(NemotronUnifiedLanguage::de),
              UnifiedModelFamily::nemotronMultilingual(NemotronUnifiedLanguage::en));
    EXPECT_NE(UnifiedModelFamily::nemotronMultilingual(NemotronUnifiedLanguage::de),
              UnifiedModelFamily::parakeetEnglish());

    // Each allowed chunk length doubles the previous one.
    EXPECT_EQ(MN::NemotronMultilingualStreaming::encoderV2ChunkMs, (std::array<int, 3>{560, 1120, 2240}));
}

TEST(OtherModelNames, ComposedNames) {
    // A size tag sits between the variant and the chunk, and it follows the variant: 1.3M for v1.2
    // and 4.8M for v1.3 in these cases.
    EXPECT_EQ(MN::LocalVQE::modelFile(LocalVqeVariant::v12, LocalVqeChunk::realtime16ms),
              "localvqe-v1.2-1.3M-16ms.mlmodelc");
    EXPECT_EQ(MN::LocalVQE::modelFile(LocalVqeVariant::v13, LocalVqeChunk::batch256ms),
              "localvqe-v1.3-4.8M-256ms.mlmodelc");
    // The variant key keeps only the variant and the chunk, with no size tag or extension.
    EXPECT_EQ(MN::LocalVQE::variantKey(LocalVqeVariant::v13, LocalVqeChunk::batch256ms), "v1.3-256ms");

    // Compiled models sit under coreml/ and bundles under coreai/. A bundle's file set lists files
    // inside the bundle directory, such as main.hash.
    EXPECT_EQ(MN::LFM3Audio::compiledModelFile("X"), "coreml/X.mlmodelc");
    EXPECT_EQ(MN::LFM3Audio::coreAIBundleFile("X"), "coreai/X.aimodel");
    EXPECT_TRUE(MN::LFM3Audio::coreAIBundleFiles("DepthDecoder-fp16-gpu")
                    .count("coreai/DepthDecoder-fp16-gpu.aimodel/main.hash"));
    EXPECT_EQ(MN::LFM3Audio::requiredModels().size(), 12u);
    // Passing nullopt is the same as passing nothing, and either way gives 12 files.
    EXPECT_EQ(MN::LFM3Audio::requiredModels(std::nullopt), MN::LFM3Audio::requiredModels());
    // With the coreai backend the set shrinks to 7. No backbone stage appears as a compiled model,
    // while the codec decoder stays in compiled form.
    const auto coreAI = MN::LFM3Audio::requiredModels("coreai");
    EXPECT_EQ(coreAI.size(), 7u);
    EXPECT_TRUE(coreAI.count("coreml/CodecDecoder-fp16.mlmodelc"));
    for (std::string_view stage : MN::LFM3Audio::backboneStages) {
        EXPECT_FALSE(coreAI.count(MN::LFM3Audio::compiledModelFile(stage)));
    }
    // The coreAI-only list has one file fewer than the 7-file coreai set.
    EXPECT_EQ(MN::LFM3Audio::coreAIRequiredModels().size(), 6u);
}

TEST(DiarizationModelNames, SortformerFiles) {
    using namespace MN::Sortformer;
    // Names take the form v3/<precision>/<name>.mlmodelc; leaving out the precision gives the fp16
    // folder.
    EXPECT_EQ(fileName(Variant::highContextV2_1, ModelPrecision::palettized),
              "v3/palettized/SortformerNvidiaHigh_v2.1.mlmodelc");
    EXPECT_EQ(fileName(Variant::fastV2), "v3/fp16/Sortformer_v2.mlmodelc");
    // With an explicit precision, bundle returns the same path as fileName.
    EXPECT_EQ(bundle(Variant::balancedV2, ModelPrecision::palettized),
              fileName(Variant::balancedV2, ModelPrecision::palettized));
    EXPECT_EQ(bundle(defaultVariant), defaultBundle);
    EXPECT_EQ(offlineBundle(ModelPrecision::fp16), "v3/fp16/SortformerOffline_v2.1.mlmodelc");
    EXPECT_EQ(offlineBundle(ModelPrecision::palettized), "v3/palettized/SortformerOffline_v2.1.mlmodelc");

    SortformerConfig config;
    // A default config names no variant, so it has no bundle until modelVariant is set. Its
    // precision then starts as fp16 until changed.
    EXPECT_EQ(bundle(config), std::nullopt);
    config.modelVariant = Variant::efficientV2_1;
    EXPECT_EQ(bundle(config), "v3/fp16/SortformerEfficient_v2.1.mlmodelc");
    config.precision = ModelPrecision::palettized;
    EXPECT_EQ(bundle(config), "v3/palettized/SortformerEfficient_v2.1.mlmodelc");

    const auto required = requiredModels();
    EXPECT_EQ(required.size(), 7u);
    // The required set is fp16 only: none of its 7 files comes from the palettized folder.
    EXPECT_TRUE(std::all_of(required.begin(), required.end(),
                            [](const std::string& file) { return file.rfind("v3/fp16/", 0) == 0; }));
}

TEST(DiarizationModelNames, LseendFilesAndVariants) {
    using namespace MN::LSEEND;
    // name joins the variant's short form with the step; fileName adds the step's folder in front
    // and the extension behind.
    EXPECT_EQ(name(Variant::callhome, StepSize::step300ms), "ls_eend_ch_300ms");
    EXPECT_EQ(fileName(Variant::callhome, StepSize::step300ms), "300ms/ls_eend_ch_300ms.mlmodelc");
    EXPECT_EQ(fileName(Variant::dihard2, StepSize::step500ms), "500ms/ls_eend_dih2_500ms.mlmodelc");
    // The default bundle is a one-file list at the 100 ms step.
    EXPECT_EQ(defaultBundle(), (std::vector<std::string>{"100ms/ls_eend_dih3_100ms.mlmodelc"}));
    EXPECT_EQ(bundle(Variant::ami, StepSize::step200ms),
              (std::vector<std::string>{"200ms/ls_eend_ami_200ms.mlmodelc"}));
    // The one-argument name doubles as the variant's description.
    EXPECT_EQ(description(Variant::dihard3), name(Variant::dihard3));
    EXPECT_EQ(repo(Variant::ami), Repo::lseendAmi);
    EXPECT_EQ(repo(Variant::callhome), Repo::lseendCallHome);
    EXPECT_EQ(repo(Variant::dihard2), Repo::lseendDihard2);
    EXPECT_EQ(repo(Variant::dihard3), Repo::lseendDihard3);
    // A step's raw value and its description agree: 4 and 400ms.
    EXPECT_EQ(rawValue(StepSize::step400ms), 4);
    EXPECT_EQ(description(StepSize::step400ms), "400ms");
    EXPECT_EQ(requiredModels().size(), 20u);

    // For the embedding model, the path constant and the file constant are the same text.
    EXPECT_EQ(MN::OfflineDiarizer::embeddingPath, MN::OfflineDiarizer::embeddingFile);
    EXPECT_EQ(MN::OfflineDiarizer::pldaRhoPath, "PldaRho.mlmodelc");
}

TEST(SynthesisModelNames, VariantRules) {
    using MN::PocketTTS::requiredModels;
    // With int8 on the GPU placement, the set includes the v2 step model.
    EXPECT_TRUE(requiredModels(PocketTtsPrecision::int8, PocketTtsModelPlacement::gpu).count("flowlm_stepv2.mlmodelc"));
    // fp16 with the default placement gives the same set as the call with no arguments.
    EXPECT_EQ(requiredModels(PocketTtsPrecision::fp16), MN::PocketTTS::requiredModels());
    // On the ane placement, the precision makes no difference to the set.
    EXPECT_EQ(requiredModels(PocketTtsPrecision::fp16, PocketTtsModelPlacement::ane),
              requiredModels(PocketTtsPrecision::int8, PocketTtsModelPlacement::ane));
    EXPECT_TRUE(
        requiredModels(PocketTtsPrecision::int8, PocketTtsModelPlacement::ane).count("flowlm_step_ane.mlmodelc"));
    // The ane-state placement needs exactly three files, one of which is not a compiled model.
    EXPECT_EQ(requiredModels(PocketTtsPrecision::int8, PocketTtsModelPlacement::aneState),
              (ModelFileSet{"pocket_state.mlmodelc", "mimi_decoder.mlmodelc", "constants_bin"}));

    EXPECT_TRUE(MN::StyleTTS2::bucketModels(100).empty());
    EXPECT_EQ(MN::StyleTTS2::allModels().size(), 14u);

    using MN::Supertonic3::vectorEstimatorFileFor;
    using MN::Supertonic3::vectorEstimatorName;
    // Precision and length are appended as _L<length>_<precision>; with neither given, only the
    // base name remains.
    EXPECT_EQ(vectorEstimatorName("fp16", 256), "VectorEstimator_v2_L256_fp16");
    EXPECT_EQ(vectorEstimatorName(std::nullopt, std::nullopt), "VectorEstimator_v2");
    EXPECT_EQ(vectorEstimatorFileFor(std::nullopt, std::nullopt), MN::Supertonic3::vectorEstimatorFile);
    // A length alone selects a file under VectorEstimatorVariants; with no arguments, the default
    // constant is used.
    EXPECT_EQ(vectorEstimatorFileFor(std::nullopt, 128), "VectorEstimatorVariants/VectorEstimator_v2_L128.mlmodelc");
    EXPECT_EQ(MN::Supertonic3::requiredFiles().size(), 6u);
    // The ane- prefix adds two files to the set, 6 becoming 8.
    EXPECT_EQ(MN::Supertonic3::requiredFiles("ane-").size(), 8u);

    EXPECT_EQ(MN::Cadrel::synthesizerFile(384), "synthesizer_f384.mlmodelc");
    const auto cadrel = MN::Cadrel::requiredModels();
    EXPECT_TRUE(cadrel.count("synthesizer_f2048.mlmodelc"));
    for (const std::string& file : cadrel) {
        if (file.rfind("synthesizer_f", 0) == 0) {
            // substr(13) skips the 13 characters of synthesizer_f, and stoi reads digits up to the
            // dot, e.g. 384 from synthesizer_f384.mlmodelc.
            const int frames = std::stoi(file.substr(13));
            // No frame bucket lies above 1024 except 2048.
            EXPECT_TRUE(frames <= 1024 || frames == 2048) << file;
        }
    }
}

TEST(KokoroAndChatterboxModelNames, SetsAndCapacities) {
    // The Zh and Ja sets hold 10 and 9 files. The Ja set carries its own voice file and not
    // af_heart.bin.
    EXPECT_EQ(MN::KokoroAne::requiredModelsZh().size(), 10u);
    EXPECT_EQ(MN::KokoroAne::requiredModelsJa().size(), 9u);
    EXPECT_TRUE(MN::KokoroAne::requiredModelsJa().count("voices/jf_alpha.bin"));
    EXPECT_FALSE(MN::KokoroAne::requiredModelsJa().count("af_heart.bin"));
    for (const auto& set : {MN::KokoroAne::requiredModels(), MN::KokoroAne::requiredModelsZh(),
                            MN::KokoroAne::requiredModelsJa(), MN::KokoroAne::requiredCoreMLModels()}) {
        // The float32 vocoder appears in none of the four sets.
        EXPECT_FALSE(set.count(MN::KokoroAne::vocoderFloat32));
    }

    const auto standard = MN::ChatterboxNano::requiredModels(ChatterboxNanoOutputCapacity::standard);
    const auto extended = MN::ChatterboxNano::requiredModels(ChatterboxNanoOutputCapacity::extended);
    EXPECT_EQ(standard, MN::ChatterboxNano::requiredModels());
    std::vector<std::string> shared;
    // set_intersection needs both ranges in sorted order. Only the decode and prefill files are
    // shared between the two capacities.
    std::set_intersection(standard.begin(), standard.end(), extended.begin(), extended.end(),
                          std::back_inserter(shared));
    EXPECT_EQ(shared, (std::vector<std::string>{std::string(MN::ChatterboxNano::decodeFile),
                                                std::string(MN::ChatterboxNano::prefillFile)}));
    // The buckets are the numbers in the capacity's flow and vocoder file names.
    for (auto capacity : allCases<ChatterboxNanoOutputCapacity>()) {
        const auto files = MN::ChatterboxNano::requiredModels(capacity);
        // Each capacity's flow file and vocoder file embed its token bucket and mel-frame bucket
        // in their names.
        EXPECT_TRUE(files.count("FlowMean-N" + std::to_string(flowTokenBucket(capacity)) + "-fp16.mlmodelc"));
        EXPECT_TRUE(files.count("HiFT-T" + std::to_string(melFrameBucket(capacity)) + "-fp16.mlmodelc"));
    }
    // Three auxiliary files, and the nano list ends with the added-tokens file.
    EXPECT_EQ(MN::Chatterbox::auxFiles.size(), 3u);
    EXPECT_EQ(MN::ChatterboxNano::auxFiles.back(), "tokenizer/added_tokens.json");
}

}  // namespace
}  // namespace sonvex
