// The Paraformer and SenseVoice model sets through the real hub: the built
// tone sets served by a loopback registry into an empty models root, loaded
// by precision, then from the cache and offline; and the folder loads (compute
// units, packages, missing bundles, vocabulary forms, completeness).
#include <gtest/gtest.h>

#include <filesystem>

#include "Platform/ML/Builder/GraphBuilder.hpp"
#include "Platform/ML/MLModel.hpp"
#include "Platform/ML/MLModelError.hpp"
#include "Platform/ML/MLModelLoadRecorder.hpp"
#include "Platform/ML/MLPredictionFault.hpp"
#include "SonvexAudio/Core/Results/ASRError.hpp"
#include "SonvexAudio/Hub/DownloadError.hpp"
#include "SonvexAudio/OtherRecognition/ParaformerManager.hpp"
#include "SonvexAudio/OtherRecognition/SenseVoiceManager.hpp"
#include "StackedFeatureTestSupport.hpp"
#include "Tests/Support/HubNetwork/NetworkTestSupport.hpp"
#include "Tests/Support/HubNetwork/ServedRegistry.hpp"
#include "Tests/Support/ML/ModelFixtures.hpp"
#include "Tests/Support/Models/ModelFolders.hpp"
#include "Tools/StackedFeatureModels/ParaformerModelSet.hpp"
#include "Tools/StackedFeatureModels/SenseVoiceModelSet.hpp"

namespace sonvex {
namespace {

namespace fs = std::filesystem;
using korvane::tools::ParaformerModelSet;
using korvane::tools::SenseVoiceModelSet;
using platform::ml::MLComputeUnits;
using platform::ml::MLModelLoadRecorder;

// Every load of `bundle` the recorder saw ran on `units`; how many there were.
std::size_t loadsOn(const MLModelLoadRecorder& recorder, const std::string& bundle, MLComputeUnits units) {
    // Each record must show the expected compute units; with no records the loop checks nothing,
    // which is why callers compare the count with 1.
    const auto records = recorder.recordsOf(bundle);
    for (const auto& record : records) EXPECT_EQ(record.computeUnits, units) << bundle;
    return records.size();
}

// Each test gets the two built tone sets served by a local registry, a scratch folder, a log
// capture and offline mode turned off.
class StackedFeatureHubTest : public ::testing::Test {
protected:
    StackedFeatureHubTest() {
        registry.serveFolder(Repo::paraformerLargeZh, stacked_test::builtFolder(Repo::paraformerLargeZh));
        registry.serveFolder(Repo::senseVoiceSmall, stacked_test::builtFolder(Repo::senseVoiceSmall));
    }

    testing::ServedRegistry registry;
    // Members are built in declaration order, and the data variable and root use the scratch
    // folder, so scratch must stay declared above them.
    platform::ml::testing::ScratchFolder scratch;
    testing::LogCapture log;
    testing::ScopedOfflineMode online{false};
    // Pointing XDG_DATA_HOME into scratch makes the default cache resolve to
    // scratch/data/SonvexAudio/Models; the tests compare defaultCacheDirectory with this root.
    testing::ScopedEnvironment data{"XDG_DATA_HOME", (scratch / "data").string()};
    const fs::path root = scratch / "data" / "SonvexAudio" / "Models";
};

// Both precisions start absent. Each is then loaded through the hub with its compute units and log
// line checked, loaded again from the cache and offline with no requests, and finally the folder
// is broken, then forced to download again.
TEST_F(StackedFeatureHubTest, ParaformerLoadsEachPrecisionThenFromTheCacheAndOffline) {
    const fs::path folder = root / "paraformer-large-zh";
    EXPECT_EQ(ParaformerModels::defaultCacheDirectory(), root);
    const auto script = stacked_test::randomScript(ParaformerModelSet::toneVocabulary(), 61, 12);
    EXPECT_FALSE(ParaformerModels::modelsExist(folder, ParaformerPrecision::fp16));
    EXPECT_FALSE(ParaformerModels::modelsExist(folder, ParaformerPrecision::int8));
    for (const auto precision : {ParaformerPrecision::fp16, ParaformerPrecision::int8}) {
        SCOPED_TRACE(std::string(rawValue(precision)));
        // A fresh recorder per precision; the counts are read before the cached loads below add
        // more records.
        MLModelLoadRecorder recorder;
        const auto before = registry.fileRequests();
        const auto manager = ParaformerManager::load(precision);
        // The catalogue's set holds both precisions: the first load fetches all.
        if (precision == ParaformerPrecision::fp16) {
            EXPECT_GT(registry.fileRequests(), before);
        }
        EXPECT_TRUE(ParaformerModels::modelsExist(folder, precision));
        // Only the encoder and decoder take the "_int8" suffix; the preprocessor and CifAlphas
        // bundles share one name for both precisions.
        const std::string suffix = precision == ParaformerPrecision::int8 ? "_int8" : "";
        // The preprocessor is loaded on the CPU only; the other three models on CPU and Neural
        // Engine.
        EXPECT_EQ(loadsOn(recorder, "ParaformerPreprocessor.mlmodelc", MLComputeUnits::cpuOnly), 1u);
        EXPECT_EQ(loadsOn(recorder, "ParaformerEncoder" + suffix + ".mlmodelc", MLComputeUnits::cpuAndNeuralEngine),
                  1u);
        EXPECT_EQ(loadsOn(recorder, "ParaformerCifAlphas.mlmodelc", MLComputeUnits::cpuAndNeuralEngine), 1u);
        EXPECT_EQ(loadsOn(recorder, "ParaformerDecoder" + suffix + ".mlmodelc", MLComputeUnits::cpuAndNeuralEngine),
                  1u);
        EXPECT_TRUE(log.contains("Loaded Paraformer (encoder/decoder: " + std::string(rawValue(precision)) +
                                     ", vocab: " + std::to_string(ParaformerModelSet::vocabularySize()) + ")",
                                 "ParaformerModels"));
        EXPECT_EQ(manager->transcribe(script.utterance.samples), stacked_test::spokenText(script.pieces));

        // A complete cache makes no request, online or offline.
        const auto cached = registry.fileRequests();
        EXPECT_EQ(ParaformerManager::load(precision)->transcribe(script.utterance.samples),
                  stacked_test::spokenText(script.pieces));
        {
            testing::ScopedOfflineMode offline(true);
            // Offline, a complete cache still loads, since nothing needs fetching.
            const auto models = ParaformerModels::downloadAndLoad(precision);
            EXPECT_EQ(ParaformerManager(models).transcribe(script.utterance.samples),
                      stacked_test::spokenText(script.pieces));
        }
        EXPECT_EQ(ParaformerModels::download(precision), folder);
        EXPECT_TRUE(log.contains("Paraformer models already present at: " + folder.string(), "ParaformerModels"));
        // No file request since the count taken after the first load shows that the transcribe,
        // the reload, the offline load and the download all came from the cache.
        EXPECT_EQ(registry.fileRequests(), cached);
    }
    // A vocabulary broken in the cache: the hub deletes the folder, fetches it
    // again and the second load succeeds.
    testing::writeFile(folder / "vocab.json", "42");
    // The recovered load must hold the full built vocabulary, showing the file came back whole.
    EXPECT_EQ(ParaformerModels::downloadAndLoad(ParaformerPrecision::int8).vocabulary.size(),
              static_cast<std::size_t>(ParaformerModelSet::vocabularySize()));
    EXPECT_TRUE(
        log.contains("First load failed: ASR processing failed: Failed to parse vocab.json (expected array or "
                     "dict)"));

    // With force the folder is fetched again.
    testing::writeFile(folder / "stray.txt", "old");
    const auto before = registry.fileRequests();
    // With force the folder is replaced, not merged: the stray file is gone afterwards and the
    // files were requested again.
    EXPECT_EQ(ParaformerModels::download(ParaformerPrecision::fp16, true), folder);
    EXPECT_GT(registry.fileRequests(), before);
    EXPECT_FALSE(fs::exists(folder / "stray.txt"));
    EXPECT_TRUE(ParaformerModels::modelsExist(folder, ParaformerPrecision::fp16));
    EXPECT_TRUE(log.contains("Downloading Paraformer models from HuggingFace...", "ParaformerModels"));
    EXPECT_TRUE(log.contains("Successfully downloaded Paraformer models", "ParaformerModels"));
}

// Unlike the Paraformer set, each SenseVoice precision is absent until its own load, so every
// iteration expects new file requests.
TEST_F(StackedFeatureHubTest, SenseVoiceLoadsEachPrecisionThenFromTheCacheAndOffline) {
    const fs::path folder = root / "sensevoice-small";
    EXPECT_EQ(SenseVoiceModels::defaultCacheDirectory(), root);
    const auto script = stacked_test::randomScript(SenseVoiceModelSet::toneVocabulary(), 62, 12);
    for (const auto precision :
         {SenseVoiceEncoderPrecision::fp16, SenseVoiceEncoderPrecision::int8, SenseVoiceEncoderPrecision::fp32}) {
        SCOPED_TRACE(std::string(rawValue(precision)));
        EXPECT_FALSE(SenseVoiceModels::modelsExist(folder, precision));
        MLModelLoadRecorder recorder;
        const auto before = registry.fileRequests();
        const auto manager = SenseVoiceManager::load(precision);
        EXPECT_GT(registry.fileRequests(), before);
        EXPECT_TRUE(SenseVoiceModels::modelsExist(folder, precision));
        EXPECT_EQ(loadsOn(recorder, "SenseVoicePreprocessor.mlmodelc", MLComputeUnits::cpuOnly), 1u);
        // The fp32 encoder is loaded on all compute units; the fp16 and int8 encoders on CPU and
        // Neural Engine.
        EXPECT_EQ(loadsOn(recorder, std::string(encoderModelName(precision)) + ".mlmodelc",
                          precision == SenseVoiceEncoderPrecision::fp32 ? MLComputeUnits::all
                                                                        : MLComputeUnits::cpuAndNeuralEngine),
                  1u);
        // A hub-loaded manager starts at language query 0 and text-norm 15.
        EXPECT_EQ(manager->language(), 0);
        EXPECT_EQ(manager->textNorm(), 15);
        EXPECT_TRUE(log.contains("Loaded SenseVoice (encoder: " + std::string(rawValue(precision)) +
                                     ", vocab: " + std::to_string(SenseVoiceModelSet::vocabularySize()) + ")",
                                 "SenseVoiceModels"));
        EXPECT_EQ(manager->transcribe(script.utterance.samples), stacked_test::spokenText(script.pieces));

        const auto cached = registry.fileRequests();
        EXPECT_EQ(SenseVoiceManager::load(precision)->transcribe(script.utterance.samples),
                  stacked_test::spokenText(script.pieces));
        {
            testing::ScopedOfflineMode offline(true);
            SenseVoiceManager again(SenseVoiceModels::downloadAndLoad(precision));
            // Language 0 here still yields "en" for the tone speech.
            EXPECT_EQ(again.transcribeDetailed(script.utterance.samples).language, "en");
        }
        EXPECT_EQ(SenseVoiceModels::download(precision), folder);
        EXPECT_TRUE(log.contains("SenseVoice models already present at: " + folder.string(), "SenseVoiceModels"));
        EXPECT_EQ(registry.fileRequests(), cached);
    }
    testing::writeFile(folder / "stray.txt", "old");
    const auto before = registry.fileRequests();
    // A forced int8 download refetches and removes the stray file, as with Paraformer.
    EXPECT_EQ(SenseVoiceModels::download(SenseVoiceEncoderPrecision::int8, true), folder);
    EXPECT_GT(registry.fileRequests(), before);
    EXPECT_FALSE(fs::exists(folder / "stray.txt"));
    EXPECT_TRUE(SenseVoiceModels::modelsExist(folder, SenseVoiceEncoderPrecision::int8));
    EXPECT_TRUE(log.contains("Successfully downloaded SenseVoice models", "SenseVoiceModels"));
    // Offline, a missing precision is an error and nothing is fetched.
    fs::remove_all(folder / "SenseVoiceSmall_fp32.mlmodelc");
    testing::ScopedOfflineMode offline(true);
    const auto offlineBefore = registry.fileRequests();
    EXPECT_THROW(SenseVoiceModels::downloadAndLoad(SenseVoiceEncoderPrecision::fp32), DownloadError);
    EXPECT_EQ(registry.fileRequests(), offlineBefore);
}

// A copy of a built folder to change.
fs::path copyOf(Repo repo, const fs::path& to) {
    fs::create_directories(to.parent_path());
    fs::copy(stacked_test::builtFolder(repo), to, fs::copy_options::recursive);
    return to;
}

// Loads from folders changed in one way each: packages in place of compiled encoders, a single
// precision, each vocabulary form and a missing vocabulary.
TEST(StackedFeatureFolderTest, FolderLoadsTable) {
    platform::ml::testing::ScratchFolder scratch;
    const auto paraformer = [&](const std::string& name) { return copyOf(Repo::paraformerLargeZh, scratch / name); };
    const auto senseVoice = [&](const std::string& name) { return copyOf(Repo::senseVoiceSmall, scratch / name); };
    const auto loadParaformer = [](const fs::path& folder) {
        return ParaformerModels::load(folder, ParaformerPrecision::fp16);
    };
    const auto loadSenseVoice = [](const fs::path& folder, SenseVoiceEncoderPrecision precision) {
        return SenseVoiceModels::load(folder, precision);
    };

    // Encoders present only as packages compile at load and transcribe.
    {
        const auto folder = paraformer("paraformer-package");
        fs::remove_all(folder / "ParaformerEncoder.mlmodelc");
        platform::ml::GraphBuilder graph;
        ParaformerModelSet::buildEncoder(graph, platform::ml::MLMultiArrayDataType::float32);
        graph.writePackage(folder / "ParaformerEncoder.mlpackage");
        // modelsExist looks for the compiled bundle, so a folder holding only the package reads as
        // incomplete, yet the load compiles the package and transcribes.
        EXPECT_FALSE(ParaformerModels::modelsExist(folder, ParaformerPrecision::fp16));
        const auto script = stacked_test::randomScript(ParaformerModelSet::toneVocabulary(), 63, 8);
        EXPECT_EQ(ParaformerManager(loadParaformer(folder)).transcribe(script.utterance.samples),
                  stacked_test::spokenText(script.pieces));
    }
    {
        const auto folder = senseVoice("sensevoice-package");
        fs::remove_all(folder / "SenseVoiceSmall_int8.mlmodelc");
        platform::ml::GraphBuilder graph;
        SenseVoiceModelSet::buildEncoder(graph, platform::ml::MLMultiArrayDataType::float16);
        graph.writePackage(folder / "SenseVoiceSmall_int8.mlpackage");
        const auto script = stacked_test::randomScript(SenseVoiceModelSet::toneVocabulary(), 64, 8);
        EXPECT_EQ(SenseVoiceManager(loadSenseVoice(folder, SenseVoiceEncoderPrecision::int8))
                      .transcribe(script.utterance.samples),
                  stacked_test::spokenText(script.pieces));
    }

    // A folder of the other precision names the missing encoder.
    {
        const auto folder = paraformer("int8-only");
        fs::remove_all(folder / "ParaformerEncoder.mlmodelc");
        EXPECT_TRUE(ParaformerModels::modelsExist(folder, ParaformerPrecision::int8));
        EXPECT_FALSE(ParaformerModels::modelsExist(folder, ParaformerPrecision::fp16));
        // The int8 load works on the same folder that fails for fp16; the error names the bundle
        // without its extension.
        ParaformerModels::load(folder, ParaformerPrecision::int8);
        stacked_test::expectProcessingFailed([&] { loadParaformer(folder); },
                                             "Paraformer model not found: ParaformerEncoder");
    }
    {
        const auto folder = senseVoice("fp16-only");
        fs::remove_all(folder / "SenseVoiceSmall_fp32.mlmodelc");
        fs::remove_all(folder / "SenseVoiceSmall_int8.mlmodelc");
        EXPECT_TRUE(SenseVoiceModels::modelsExist(folder, SenseVoiceEncoderPrecision::fp16));
        // Removing the int8 and fp32 encoders leaves only fp16 complete.
        EXPECT_FALSE(SenseVoiceModels::modelsExist(folder, SenseVoiceEncoderPrecision::int8));
        stacked_test::expectProcessingFailed([&] { loadSenseVoice(folder, SenseVoiceEncoderPrecision::fp32); },
                                             "SenseVoice model not found: SenseVoiceSmall_fp32");
    }

    // Both vocabulary forms; anything else is refused with one message.
    struct Vocabulary {
        std::string json;
        std::optional<TokenVocabulary> pieces;
    };
    // A dict maps numeric keys to pieces: "x" and the eleven-digit key are dropped, and "+7" is
    // read as 7. An array gives each piece its index as id. A bare number, a non-string piece, a
    // list as a value and cut-off JSON all fail with the same message.
    const std::vector<Vocabulary> vocabularies = {
        {R"({"5": "a", "x": "b", "+7": "c", "99999999999": "d"})", TokenVocabulary{{5, "a"}, {7, "c"}}},
        {R"(["a", "b", "c", "d"])", TokenVocabulary{{0, "a"}, {1, "b"}, {2, "c"}, {3, "d"}}},
        {"42", std::nullopt},
        {R"(["a", 1])", std::nullopt},
        {R"({"1": ["a"]})", std::nullopt},
        {"[\"a\"", std::nullopt},
    };
    // One copy of each set; vocab.json is rewritten per case, so each load sees only that case's
    // file.
    const auto paraformerVocabulary = paraformer("paraformer-vocabulary");
    const auto senseVoiceVocabulary = senseVoice("sensevoice-vocabulary");
    for (const auto& vocabulary : vocabularies) {
        SCOPED_TRACE(vocabulary.json);
        testing::writeFile(paraformerVocabulary / "vocab.json", vocabulary.json);
        testing::writeFile(senseVoiceVocabulary / "vocab.json", vocabulary.json);
        if (vocabulary.pieces) {
            EXPECT_EQ(loadParaformer(paraformerVocabulary).vocabulary, *vocabulary.pieces);
            EXPECT_EQ(loadSenseVoice(senseVoiceVocabulary, SenseVoiceEncoderPrecision::fp16).vocabulary,
                      *vocabulary.pieces);
        } else {
            const std::string message = "Failed to parse vocab.json (expected array or dict)";
            stacked_test::expectProcessingFailed([&] { loadParaformer(paraformerVocabulary); }, message);
            stacked_test::expectProcessingFailed(
                [&] { loadSenseVoice(senseVoiceVocabulary, SenseVoiceEncoderPrecision::fp16); }, message);
        }
    }
    // No vocabulary: the folder is incomplete and the load fails on reading.
    fs::remove(paraformerVocabulary / "vocab.json");
    fs::remove(senseVoiceVocabulary / "vocab.json");
    EXPECT_FALSE(ParaformerModels::modelsExist(paraformerVocabulary, ParaformerPrecision::fp16));
    EXPECT_FALSE(SenseVoiceModels::modelsExist(senseVoiceVocabulary, SenseVoiceEncoderPrecision::fp16));
    EXPECT_THROW(loadParaformer(paraformerVocabulary), fs::filesystem_error);
    EXPECT_THROW(loadSenseVoice(senseVoiceVocabulary, SenseVoiceEncoderPrecision::fp16), fs::filesystem_error);
}

// Each model's prediction is failed in turn; the error must reach the caller and the next call
// must give the right text.
TEST(StackedFeatureFolderTest, AFailedPredictionPassesOnAndTheNextCallWorks) {
    const auto paraformerScript = stacked_test::randomScript(ParaformerModelSet::toneVocabulary(), 65, 10);
    const auto senseVoiceScript = stacked_test::randomScript(SenseVoiceModelSet::toneVocabulary(), 66, 10);
    ParaformerManager paraformer(stacked_test::builtParaformer());
    SenseVoiceManager senseVoice(stacked_test::builtSenseVoice());
    for (const char* bundle : {"ParaformerPreprocessor.mlmodelc", "ParaformerEncoder.mlmodelc",
                               "ParaformerCifAlphas.mlmodelc", "ParaformerDecoder.mlmodelc"}) {
        // The fault is armed only while this object lives, for the named bundle.
        platform::ml::MLPredictionFault fault(bundle);
        EXPECT_THROW(paraformer.transcribeWithTimestamps(paraformerScript.utterance.samples),
                     platform::ml::MLModelError)
            << bundle;
        EXPECT_TRUE(fault.fired());
        // This call runs while the fault is still alive, so the test relies on the fault failing
        // just one prediction.
        EXPECT_EQ(paraformer.transcribe(paraformerScript.utterance.samples),
                  stacked_test::spokenText(paraformerScript.pieces));
    }
    for (const char* bundle : {"SenseVoicePreprocessor.mlmodelc", "SenseVoiceSmall.mlmodelc"}) {
        platform::ml::MLPredictionFault fault(bundle);
        EXPECT_THROW(senseVoice.transcribeDetailed(senseVoiceScript.utterance.samples), platform::ml::MLModelError)
            << bundle;
        EXPECT_EQ(senseVoice.transcribe(senseVoiceScript.utterance.samples),
                  stacked_test::spokenText(senseVoiceScript.pieces));
    }
}

// Precision names are matched case-sensitively ("FP16" is refused), and unknown names such as
// "bf16" give no precision.
TEST(StackedFeatureFolderTest, PrecisionsAndRequiredFiles) {
    for (const auto& [raw, precision] : std::vector<std::pair<std::string, std::optional<SenseVoiceEncoderPrecision>>>{
             {"fp16", SenseVoiceEncoderPrecision::fp16},
             {"int8", SenseVoiceEncoderPrecision::int8},
             {"fp32", SenseVoiceEncoderPrecision::fp32},
             {"FP16", std::nullopt},
             {"bf16", std::nullopt}}) {
        EXPECT_EQ(senseVoiceEncoderPrecisionFromRaw(raw), precision) << raw;
    }
    // The fp32 set needs the preprocessor, its own encoder bundle and the vocabulary.
    EXPECT_EQ(SenseVoiceModels::requiredModels(SenseVoiceEncoderPrecision::fp32),
              makeFileSet({"SenseVoicePreprocessor.mlmodelc", "SenseVoiceSmall_fp32.mlmodelc", "vocab.json"}));
    const std::vector<std::pair<std::int64_t, std::int64_t>> buckets = {
        {0, 128}, {1, 128}, {128, 128}, {129, 256}, {1024, 1024}, {1025, 1800}, {1800, 1800}, {5000, 1800}};
    for (const auto& [frames, bucket] : buckets) EXPECT_EQ(SenseVoiceConfig::pickBucket(frames), bucket);
}

}  // namespace
}  // namespace sonvex
