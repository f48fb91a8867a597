// The Canary model set through the real hub: the built tone set served by a
// loopback registry into an empty models root, loaded by precision, then
// from the cache and offline; and the folder loads (packages, missing
// bundles, vocabularies).
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "CanaryTestSupport.hpp"
#include "Platform/ML/Builder/GraphBuilder.hpp"
#include "Platform/ML/MLModel.hpp"
#include "Platform/ML/MLModelLoadRecorder.hpp"
#include "SonvexAudio/Core/Results/ASRError.hpp"
#include "SonvexAudio/OtherRecognition/CanaryManager.hpp"
#include "StackedFeatureTestSupport.hpp"
#include "Tests/Support/HubNetwork/NetworkTestSupport.hpp"
#include "Tests/Support/HubNetwork/ServedModelsRoot.hpp"
#include "Tests/Support/HubNetwork/ServedRegistry.hpp"
#include "Tests/Support/ML/ModelFixtures.hpp"
#include "Tests/Support/Models/ModelFolders.hpp"
#include "Tools/CanaryModels/CanaryModelSet.hpp"

namespace sonvex {
namespace {

namespace fs = std::filesystem;
using korvane::tools::CanaryModelSet;
using platform::ml::MLComputeUnits;
using platform::ml::MLModelLoadRecorder;

// The compute units of every load of `bundle` the recorder saw.
std::vector<MLComputeUnits> unitsOf(const MLModelLoadRecorder& recorder, const std::string& bundle) {
    // Records are taken in the order the recorder saw them, so a bundle loaded twice yields two
    // entries. The one-element expectations below therefore also prove that each bundle was loaded
    // exactly once.
    std::vector<MLComputeUnits> units;
    for (const auto& record : recorder.recordsOf(bundle)) units.push_back(record.computeUnits);
    return units;
}

// The entries of a folder, the revision marker left out.
std::set<std::string> entriesOf(const fs::path& folder) {
    // The iterator is not recursive, so each bundle folder counts once by its name. The sorted
    // std::set makes the comparison independent of directory order.
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().filename() != ".sonvexaudio-revision") names.insert(entry.path().filename().string());
    return names;
}

// The `registry`, `root`, `folder` and `log` used by the tests come from the ServedModelsRoot
// base, set up for "canary-1b-v2".
class CanaryHubTest : public ::testing::Test, protected testing::ServedModelsRoot {
protected:
    CanaryHubTest() : ServedModelsRoot("canary-1b-v2") {
        // The built tone set is served under the Canary repo before any test body runs, so the
        // first load has something to download into the empty root.
        registry.serveFolder(Repo::canary1bV2, canary_test::builtFolder());
    }
};

TEST_F(CanaryHubTest, EachPrecisionLoadsItsOwnFilesThenFromTheCacheAndOffline) {
    // The manager's default cache is the fixture's root, so every download below lands in
    // `folder`.
    EXPECT_EQ(CanaryModels::defaultCacheDirectory(), root);
    const auto script = canary_test::randomScript(81);
    const auto text = stacked_test::spokenText(script.pieces);
    struct Row {
        CanaryPrecision precision;
        std::string encoder;
        std::string decoder;
        MLComputeUnits units;
    };
    // Rows share one folder and run in order, so each download adds to what the earlier rows left.
    // After int8 the folder has 5 entries, after fp16 it has 7, and after int4 it has 9.
    const std::vector<Row> table = {
        {CanaryPrecision::int8, "EncoderInt8", "DecoderInt8", MLComputeUnits::cpuOnly},
        {CanaryPrecision::fp16, "Encoder", "Decoder", MLComputeUnits::cpuAndNeuralEngine},
        {CanaryPrecision::int4, "EncoderInt4", "DecoderInt4", MLComputeUnits::cpuAndNeuralEngine},
    };
    // These shared files come with the first download; `expected` is carried across rows and grows
    // by two per row.
    std::set<std::string> expected = {"Preprocessor.mlmodelc", "Projection.mlmodelc", "vocab.json"};
    for (const auto& row : table) {
        const std::string raw(toString(row.precision));
        SCOPED_TRACE(raw);
        // This precision is absent even though earlier rows filled the folder, so the existence
        // check is per precision.
        EXPECT_FALSE(CanaryModels::modelsExist(folder, row.precision));
        MLModelLoadRecorder recorder;
        // Snapshot of the request counter, so that only requests made by this load are counted.
        const auto before = registry.fileRequests();
        const auto manager = CanaryManager::load(row.precision);
        EXPECT_GT(registry.fileRequests(), before);
        // Only this precision's encoder and decoder came.
        expected.insert({row.encoder + ".mlmodelc", row.decoder + ".mlmodelc"});
        EXPECT_EQ(entriesOf(folder), expected);
        EXPECT_TRUE(CanaryModels::modelsExist(folder, row.precision));
        // The preprocessor runs on the CPU only and the projection on CPU and Neural Engine for
        // every precision. Only the encoder and decoder follow the row's units.
        EXPECT_EQ(unitsOf(recorder, "Preprocessor.mlmodelc"), std::vector{MLComputeUnits::cpuOnly});
        EXPECT_EQ(unitsOf(recorder, row.encoder + ".mlmodelc"), std::vector{row.units});
        EXPECT_EQ(unitsOf(recorder, row.decoder + ".mlmodelc"), std::vector{row.units});
        EXPECT_EQ(unitsOf(recorder, "Projection.mlmodelc"), std::vector{MLComputeUnits::cpuAndNeuralEngine});
        EXPECT_TRUE(log.contains("Downloading Canary models (" + raw + ") from HuggingFace...", "CanaryModels"));
        EXPECT_TRUE(log.contains("Successfully downloaded Canary models", "CanaryModels"));
        EXPECT_TRUE(log.contains("Loaded Canary (encoder/decoder: " + raw + ")", "CanaryModels"));
        EXPECT_EQ(manager->prompt(), canary_test::englishPrompt());
        EXPECT_EQ(manager->transcribe(script.samples()), text);

        // A second load makes no request, online or offline.
        const auto cached = registry.fileRequests();
        EXPECT_EQ(CanaryManager::load(row.precision)->transcribe(script.samples()), text);
        EXPECT_TRUE(log.contains("Canary models already present at: " + folder.string(), "CanaryModels"));
        {
            // Offline mode lasts only for this block; a load here can succeed only from the files
            // already in the folder.
            testing::ScopedOfflineMode offline(true);
            EXPECT_EQ(CanaryManager::load(row.precision)->transcribe(script.samples()), text);
        }
        EXPECT_EQ(registry.fileRequests(), cached);
    }

    // Languages are checked after the load; a trained pair translates.
    stacked_test::expectProcessingFailed(
        [] { CanaryManager::load(CanaryPrecision::fp16, CanaryLanguage::german, CanaryLanguage::french, true); },
        "canary-1b-v2 only supports translation to or from English; de\u2192fr is not a trained task");
    // The same English audio, loaded with English to French and the final flag set, must come out
    // in the translated vocabulary's pieces.
    EXPECT_EQ(CanaryManager::load(CanaryPrecision::fp16, CanaryLanguage::english, CanaryLanguage::french, true)
                  ->transcribe(script.samples()),
              canary_test::textOf(script.script.utterance, CanaryModelSet::translatedVocabulary()));

    // A package-only encoder loads (compiled for the load), but the folder
    // counts as incomplete, so a download fetches the compiled bundle.
    fs::remove_all(folder / "Encoder.mlmodelc");
    {
        // Builds the fp16 encoder graph afresh and writes it as an uncompiled package in place of
        // the removed compiled bundle.
        platform::ml::GraphBuilder graph;
        CanaryModelSet::buildEncoder(graph);
        graph.writePackage(folder / "Encoder.mlpackage");
    }
    // The existence check wants the compiled bundle, so a package alone leaves the folder
    // incomplete. The load that follows still accepts the package.
    EXPECT_FALSE(CanaryModels::modelsExist(folder, CanaryPrecision::fp16));
    EXPECT_EQ(CanaryManager(CanaryModels::load(folder, CanaryPrecision::fp16), canary_test::englishPrompt())
                  .transcribe(script.samples()),
              text);
    auto before = registry.fileRequests();
    // Without force, the incomplete folder triggers a fetch and the same folder path is returned.
    EXPECT_EQ(CanaryModels::download(CanaryPrecision::fp16), folder);
    EXPECT_GT(registry.fileRequests(), before);
    EXPECT_TRUE(fs::exists(folder / "Encoder.mlmodelc"));

    // With force the folder goes and is fetched again.
    testing::writeFile(folder / "stray.txt", "old");
    before = registry.fileRequests();
    // A forced int8 download refetches only int8 files. That is why the fp16 `Encoder.mlmodelc` is
    // gone afterwards while int8 is complete.
    EXPECT_EQ(CanaryModels::download(CanaryPrecision::int8, true), folder);
    EXPECT_GT(registry.fileRequests(), before);
    EXPECT_FALSE(fs::exists(folder / "stray.txt"));
    EXPECT_FALSE(fs::exists(folder / "Encoder.mlmodelc"));
    EXPECT_TRUE(CanaryModels::modelsExist(folder, CanaryPrecision::int8));
}

TEST(CanaryFolderTest, MissingBundlesAndVocabularies) {
    platform::ml::testing::ScratchFolder scratch;
    const fs::path folder = scratch / "canary";
    fs::copy(canary_test::builtFolder(), folder, fs::copy_options::recursive);

    // Neither compiled nor package: the base name, though fp16 is there.
    fs::remove_all(folder / "EncoderInt8.mlmodelc");
    // Removing the int8 encoder leaves fp16 complete, because each precision needs only its own
    // encoder and decoder.
    EXPECT_TRUE(CanaryModels::modelsExist(folder, CanaryPrecision::fp16));
    EXPECT_FALSE(CanaryModels::modelsExist(folder, CanaryPrecision::int8));
    // The error names the missing bundle by its base name, without the `.mlmodelc` extension.
    stacked_test::expectProcessingFailed([&] { CanaryModels::load(folder, CanaryPrecision::int8); },
                                         "Canary model not found: EncoderInt8");
    // The projection is shared by all precisions, so removing it breaks fp16 too.
    fs::remove_all(folder / "Projection.mlmodelc");
    stacked_test::expectProcessingFailed([&] { CanaryModels::load(folder, CanaryPrecision::fp16); },
                                         "Canary model not found: Projection");
    // A folder that does not exist gives false rather than an error.
    EXPECT_FALSE(CanaryModels::modelsExist(scratch / "nowhere", CanaryPrecision::fp16));
    // The projection is restored so that the vocabulary checks below fail only for vocabulary
    // reasons.
    fs::copy(canary_test::builtFolder() / "Projection.mlmodelc", folder / "Projection.mlmodelc",
             fs::copy_options::recursive);

    // Keys that are not decimal ids are skipped; a file of another shape
    // fails as the tokenizer says.
    testing::writeFile(folder / "vocab.json", R"({"1000": "\u2581the", "x": "y", "1001": "\u2581quick"})");
    const auto models = CanaryModels::load(folder, CanaryPrecision::fp16);
    EXPECT_EQ(models.tokenizer->vocabulary().size(), 2u);
    // Id 5 names no piece in this two-entry vocabulary and adds nothing. The word-start marks
    // become spaces, and the leading one is trimmed.
    EXPECT_EQ(CanaryManager(models, canary_test::englishPrompt()).text({1000, 1001, 5}), "the quick");
    // A JSON array instead of an object is refused with the tokenizer's own error.
    testing::writeFile(folder / "vocab.json", R"(["a", "b"])");
    EXPECT_THROW(CanaryModels::load(folder, CanaryPrecision::fp16), TokenizerError);
    fs::remove(folder / "vocab.json");
    // Without vocab.json the folder is incomplete, and loading fails when the file cannot be read.
    EXPECT_FALSE(CanaryModels::modelsExist(folder, CanaryPrecision::fp16));
    EXPECT_THROW(CanaryModels::load(folder, CanaryPrecision::fp16), std::system_error);
}

TEST(CanaryFolderTest, TextDropsSpecialTokensAndTrims) {
    // Uses the cached built models at their default precision with the English prompt.
    CanaryManager manager(canary_test::builtModels(), canary_test::englishPrompt());
    // Ids 64, 5, 3 and 4 and the unknown id 99999 add nothing. Piece 1005 has no word-start mark
    // and so opens "s the" without a space. Pieces 1020 and 1021 attach to their neighbours
    // without spaces.
    const std::vector<std::pair<std::vector<std::int32_t>, std::string>> table = {
        {{}, ""},
        {{1000, 1001}, "the quick"},
        {{64, 1000, 5, 1001, 3}, "the quick"},
        {{1005, 1000}, "s the"},
        {{4, 4}, ""},
        {{1020, 1000, 1021}, ", the."},
        {{99999, 1000}, "the"},
    };
    for (const auto& [ids, text] : table) EXPECT_EQ(manager.text(ids), text);
}

}  // namespace
}  // namespace sonvex
