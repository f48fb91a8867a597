// Transducer model sets through the real hub: the built tone sets served by
// a loopback registry into an empty models root, then loaded from the cache.
#include "Platform/ML/MLModel.hpp"
#include "Platform/ML/MLModelLoadRecorder.hpp"
#include "Platform/System/PlatformError.hpp"
#include "SonvexAudio/Core/System/OperatingSystemVersion.hpp"
#include "SonvexAudio/Hub/DownloadError.hpp"
#include "SonvexAudio/Hub/ModelHub.hpp"
#include "SonvexAudio/Transducer/AsrModels.hpp"
#include "SonvexAudio/Transducer/AsrModelsError.hpp"
#include "Tests/Support/HubNetwork/ServedRegistry.hpp"
#include "Tests/Support/ML/ModelFixtures.hpp"
#include "Tests/Support/Models/ModelFolders.hpp"
#include "Tests/Support/Models/ScopedSystemVersion.hpp"

#include <gtest/gtest.h>

namespace sonvex {
namespace {

namespace fs = std::filesystem;
using platform::ml::MLComputeUnits;
using platform::ml::MLModelConfiguration;
using testing::LogCapture;
using testing::readFile;
using testing::writeFile;

// Joins the compile-time models root with the repository's folder name, giving the built set that
// the loopback registry serves for that repository.
fs::path builtFolder(Repo repo) { return fs::path(KORVANE_TRANSDUCER_MODELS_ROOT) / folderName(repo); }

using testing::ScopedSystemVersion;

// The units every load of a bundle was made with, in order.
std::vector<MLComputeUnits> loadUnits(const platform::ml::MLModelLoadRecorder& recorder, const std::string& bundle) {
    // Keeps the recorder's order, so index 0 is the first load of the bundle in the test; a bundle
    // that was never loaded gives an empty vector.
    std::vector<MLComputeUnits> units;
    for (const auto& record : recorder.recordsOf(bundle)) units.push_back(record.computeUnits);
    return units;
}

// Each test gets a fresh scratch folder, a log capture, forced online mode and a registry serving
// the five built sets, with an empty models root, so the first call in a test always has to fetch.
class AsrModelsServedTest : public ::testing::Test {
protected:
    // All five repositories are served before any test body runs, so the fused version can also
    // reach the CTC repository for its head, beside its own repository.
    AsrModelsServedTest() {
        registry.serveFolder(Repo::parakeetV3, builtFolder(Repo::parakeetV3));
        registry.serveFolder(Repo::parakeetV2, builtFolder(Repo::parakeetV2));
        registry.serveFolder(Repo::parakeetTdtCtc110m, builtFolder(Repo::parakeetTdtCtc110m));
        registry.serveFolder(Repo::parakeetCtc110m, builtFolder(Repo::parakeetCtc110m));
        registry.serveFolder(Repo::parakeetJa, builtFolder(Repo::parakeetJa));
    }

    // Reads the units from the loaded model's own configuration, which is what every assertion
    // below compares, rather than from the configuration that was passed in.
    MLComputeUnits unitsOf(const AsrModels::Model& model) const { return model->configuration().computeUnits(); }

    testing::ServedRegistry registry;
    platform::ml::testing::ScratchFolder scratch;
    LogCapture log;
    // Online for the whole test; the sections that go offline nest a ScopedOfflineMode(true) in a
    // narrower scope on top of this one.
    testing::ScopedOfflineMode online{false};
    // Members are built in declaration order, so scratch already exists when root is derived from
    // it.
    const fs::path root = scratch / "Models";
};

TEST_F(AsrModelsServedTest, DownloadAndLoadEachV3PrecisionThenFromTheCache) {
    // Each label is both the expected "precision" metadata of the loaded encoder and the name of
    // the models root for that iteration.
    const std::pair<ParakeetEncoderPrecision, const char*> precisions[] = {
        {ParakeetEncoderPrecision::int8, "int8"},
        {ParakeetEncoderPrecision::int8V2, "int8-v2"},
        {ParakeetEncoderPrecision::int4, "int4"}};
    for (const auto& [precision, label] : precisions) {
        SCOPED_TRACE(label);
        // A separate models root per precision keeps one iteration from finding the previous one's
        // files already present and skipping its download.
        const fs::path modelsRoot = root / label;
        const fs::path folder = modelsRoot / "parakeet-tdt-0.6b-v3";
        // A std::nullopt configuration leaves the defaults the checks below expect: the
        // preprocessor on cpuOnly and the other three models on cpuAndNeuralEngine.
        const auto models = AsrModels::downloadAndLoad(folder, std::nullopt, AsrModelVersion::v3, precision);
        ASSERT_TRUE(models.encoder);
        EXPECT_EQ(models.encoder->modelDescription().metadata.creatorDefined.at("precision"), label);
        // The hub variant picks the precision's files: the other encoders
        // are not fetched.
        for (const char* encoder : {"Encoder.mlmodelc", "Encoder_v2.mlmodelc", "EncoderInt4.mlmodelc"}) {
            // Exactly one of the three encoder bundles is on disk, the one encoderFileName names
            // for this precision; the streamed name tells which bundle failed.
            EXPECT_EQ(fs::exists(folder / encoder),
                      encoder == AsrModelVersions::encoderFileName(AsrModelVersion::v3, precision))
                << encoder;
        }
        EXPECT_EQ(unitsOf(models.preprocessor), MLComputeUnits::cpuOnly);
        EXPECT_EQ(unitsOf(models.encoder), MLComputeUnits::cpuAndNeuralEngine);
        EXPECT_EQ(unitsOf(models.decoder), MLComputeUnits::cpuAndNeuralEngine);
        EXPECT_EQ(unitsOf(models.joint), MLComputeUnits::cpuAndNeuralEngine);
        EXPECT_FALSE(models.ctcHead);
        // The returned configuration, and not only the models, reports cpuAndNeuralEngine and
        // allows low-precision GPU accumulation.
        EXPECT_EQ(models.configuration.computeUnits(), MLComputeUnits::cpuAndNeuralEngine);
        EXPECT_TRUE(models.configuration.allowLowPrecisionAccumulationOnGPU());
        // The v3 vocabulary is much larger than the 1024 entries of v2 and the 110m versions
        // checked in later tests.
        EXPECT_EQ(models.vocabulary.size(), 8192u);
        EXPECT_EQ(models.vocabulary.at(7883), ".");
        // The ladder: ascending, the 15 s rung being the loaded encoder itself.
        ASSERT_EQ(models.encoderLadder.size(), 3u);
        EXPECT_EQ(models.encoderLadder[0].seconds, 5.0);
        EXPECT_EQ(models.encoderLadder[0].melFrames, 501);
        EXPECT_EQ(models.encoderLadder[1].seconds, 10.0);
        EXPECT_EQ(models.encoderLadder[1].melFrames, 1001);
        EXPECT_EQ(models.encoderLadder[2].seconds, 15.0);
        // Compares the handles, so the 15 s rung is the same object as models.encoder and no
        // second copy of that function is loaded; the negative log check below backs this up.
        EXPECT_EQ(models.encoderLadder[2].model, models.encoder);
        EXPECT_EQ(unitsOf(models.encoderLadder[0].model), MLComputeUnits::cpuAndNeuralEngine);
        // Both the summary line and a per-function line are logged under the AsrModels category;
        // only the rungs below 15 s get a "Loaded encoder function" line.
        EXPECT_TRUE(log.contains("Encoder ladder: 5.0 s, 10.0 s, 15.0 s", "AsrModels"));
        EXPECT_TRUE(log.contains("Loaded encoder function enc_5000ms in ", "AsrModels"));
        EXPECT_FALSE(log.contains("Loaded encoder function enc_15000ms", "AsrModels"));

        // Present now: a second call asks nothing.
        const auto requests = registry.fileRequests();
        // Same folder, version and precision as the first call, so only the presence check decides
        // whether anything is fetched.
        const auto again = AsrModels::downloadAndLoad(folder, std::nullopt, AsrModelVersion::v3, precision);
        EXPECT_EQ(registry.fileRequests(), requests);
        EXPECT_TRUE(log.contains("ASR models already present at: " + folder.string(), "AsrModels"));
        EXPECT_EQ(again.vocabulary.size(), 8192u);
    }
}

TEST_F(AsrModelsServedTest, V2FollowsTheConfigurationsUnitsAndAnOldSystemHasNoLadder) {
    // Pretends the system is version 14 for this test only; at that version the loader builds no
    // ladder, as the empty encoderLadder below shows.
    ScopedSystemVersion system(14);
    // Created before the call so it records every model load inside downloadAndLoad, in both the
    // download step and the load.
    platform::ml::MLModelLoadRecorder recorder;
    MLModelConfiguration configuration;
    configuration.setComputeUnits(MLComputeUnits::cpuAndGPU);
    // The precision is ignored by every version but v3.
    const auto models = AsrModels::downloadAndLoad(root / "parakeet-tdt-0.6b-v2", configuration, AsrModelVersion::v2,
                                                   ParakeetEncoderPrecision::int4);
    // The preprocessor stays on cpuOnly even though the configuration asks for cpuAndGPU; the
    // other three models follow the configuration.
    EXPECT_EQ(unitsOf(models.preprocessor), MLComputeUnits::cpuOnly);
    EXPECT_EQ(unitsOf(models.encoder), MLComputeUnits::cpuAndGPU);
    EXPECT_EQ(unitsOf(models.decoder), MLComputeUnits::cpuAndGPU);
    EXPECT_EQ(unitsOf(models.joint), MLComputeUnits::cpuAndGPU);
    // int4 was passed, yet the encoder reports int8 metadata, which shows the precision argument
    // had no effect for v2.
    EXPECT_EQ(models.encoder->modelDescription().metadata.creatorDefined.at("precision"), "int8");
    EXPECT_EQ(models.vocabulary.size(), 1024u);
    EXPECT_TRUE(models.encoderLadder.empty());
    EXPECT_FALSE(log.contains("Encoder ladder: ", "AsrModels"));
    // The download step's loads, then the load's: the encoder follows the
    // configuration in both, the decoder side only in the load.
    const auto cpuOnly = MLComputeUnits::cpuOnly, gpu = MLComputeUnits::cpuAndGPU,
               engine = MLComputeUnits::cpuAndNeuralEngine;
    // Each bundle appears twice, the download step's load first; the preprocessor is on cpuOnly in
    // both loads.
    EXPECT_EQ(loadUnits(recorder, "Preprocessor.mlmodelc"), (std::vector<MLComputeUnits>{cpuOnly, cpuOnly}));
    EXPECT_EQ(loadUnits(recorder, "Encoder.mlmodelc"), (std::vector<MLComputeUnits>{gpu, gpu}));
    EXPECT_EQ(loadUnits(recorder, "Decoder.mlmodelc"), (std::vector<MLComputeUnits>{engine, gpu}));
    EXPECT_EQ(loadUnits(recorder, "JointDecision.mlmodelc"), (std::vector<MLComputeUnits>{engine, gpu}));
}

// The fused version has no separate encoder bundle, and its CTC head comes from a different
// repository that the hub fills beside the version's folder under root.
TEST_F(AsrModelsServedTest, FusedVersionLoadsWithItsCtcHeadFromTheCtcRepositoryThenOffline) {
    platform::ml::MLModelLoadRecorder recorder;
    MLModelConfiguration configuration;
    configuration.setComputeUnits(MLComputeUnits::cpuAndGPU);
    const fs::path folder = root / "parakeet-tdt-ctc-110m";
    const auto models = AsrModels::downloadAndLoad(folder, configuration, AsrModelVersion::tdtCtc110m);
    // An empty encoder handle and no ladder are how the result marks a version without its own
    // encoder.
    EXPECT_FALSE(models.encoder);
    EXPECT_TRUE(models.encoderLadder.empty());
    // Unlike v2, the fused version's preprocessor follows the configuration's cpuAndGPU.
    EXPECT_EQ(unitsOf(models.preprocessor), MLComputeUnits::cpuAndGPU);
    EXPECT_EQ(unitsOf(models.decoder), MLComputeUnits::cpuAndGPU);
    EXPECT_EQ(unitsOf(models.joint), MLComputeUnits::cpuAndGPU);
    ASSERT_TRUE(models.ctcHead);
    EXPECT_EQ(unitsOf(models.ctcHead), MLComputeUnits::cpuAndGPU);
    EXPECT_TRUE(log.contains("[Beta] Loaded CTC head model from HF repo", "AsrModels"));
    // The head's bundle lands in the CTC repository's folder next to the version's folder, not
    // inside it.
    EXPECT_TRUE(fs::exists(root / "parakeet-ctc-110m-coreml" / "CtcHead.mlmodelc"));
    EXPECT_EQ(models.vocabulary.size(), 1024u);
    // The joint's encoder_step input shape is read from the model description, so loading the
    // joint of another set would fail here.
    EXPECT_EQ(models.joint->modelDescription().inputDescriptionsByName.at("encoder_step").multiArrayConstraint->shape,
              (std::vector<std::int64_t>{1, 512, 1}));
    // The download step proves each entry on its own units (the preprocessor
    // on cpuAndNeuralEngine, whatever the configuration), then the load uses
    // the configuration's.
    EXPECT_EQ(loadUnits(recorder, "Preprocessor.mlmodelc"),
              (std::vector<MLComputeUnits>{MLComputeUnits::cpuAndNeuralEngine, MLComputeUnits::cpuAndGPU}));
    EXPECT_EQ(loadUnits(recorder, "Decoder.mlmodelc"),
              (std::vector<MLComputeUnits>{MLComputeUnits::cpuAndNeuralEngine, MLComputeUnits::cpuAndGPU}));
    // No Encoder.mlmodelc is ever loaded for this version, neither by the download step nor by the
    // load.
    EXPECT_TRUE(loadUnits(recorder, "Encoder.mlmodelc").empty());
    // Every recorded load, from either step, allows low-precision GPU accumulation, though the
    // test configuration only set the units.
    for (const auto& record : recorder.records()) EXPECT_TRUE(record.allowLowPrecisionAccumulationOnGPU);

    // Offline, from the cache: no head lies in the version's own folder, so
    // the hub step finds the CTC repository's cached copy.
    testing::ScopedOfflineMode offline(true);
    // Taken after going offline; equal counts after the load show the cached head was found
    // without asking the registry.
    const auto requests = registry.fileRequests();
    // load, not downloadAndLoad: the cached head in the CTC repository's folder is still found
    // with the network off.
    const auto cached = AsrModels::load(folder, configuration, AsrModelVersion::tdtCtc110m);
    EXPECT_EQ(registry.fileRequests(), requests);
    EXPECT_TRUE(cached.ctcHead);
}

TEST_F(AsrModelsServedTest, JapaneseVersionReadsVocabJsonThenOffline) {
    const fs::path folder = root / "parakeet-ja";
    // The Japanese set is fetched with default units, like v3, and also builds a three-rung
    // ladder.
    const auto models = AsrModels::downloadAndLoad(folder, std::nullopt, AsrModelVersion::tdtJa);
    ASSERT_TRUE(models.encoder);
    EXPECT_EQ(unitsOf(models.preprocessor), MLComputeUnits::cpuOnly);
    EXPECT_EQ(unitsOf(models.encoder), MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(unitsOf(models.decoder), MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_FALSE(models.ctcHead);
    EXPECT_EQ(models.vocabulary.size(), 3072u);
    // Id 3000 is U+3002, the ideographic full stop, which checks that the JSON text came through
    // as UTF-8.
    EXPECT_EQ(models.vocabulary.at(3000), "\u3002");
    EXPECT_EQ(models.encoderLadder.size(), 3u);
    // The Japanese set keeps its vocabulary as vocab.json; no parakeet_vocab.json is written
    // beside it.
    EXPECT_TRUE(fs::exists(folder / "vocab.json"));
    EXPECT_FALSE(fs::exists(folder / "parakeet_vocab.json"));

    testing::ScopedOfflineMode offline(true);
    const auto requests = registry.fileRequests();
    // Offline, both downloadAndLoad and loadLocal succeed from the folder, and the request count
    // stays unchanged.
    EXPECT_EQ(AsrModels::downloadAndLoad(folder, std::nullopt, AsrModelVersion::tdtJa).vocabulary.size(), 3072u);
    EXPECT_EQ(AsrModels::loadLocal(folder, AsrModelVersion::tdtJa, std::nullopt).vocabulary.size(), 3072u);
    EXPECT_EQ(registry.fileRequests(), requests);
}

TEST_F(AsrModelsServedTest, ALadderFunctionThatFailsToLoadIsAWarningAndTheOtherRungsStay) {
    const fs::path folder = root / "parakeet-tdt-0.6b-v2";
    // Fetches without loading, so the graph can be edited before the first load.
    AsrModels::download(folder, false, AsrModelVersion::v2);
    // Give enc_10000ms an op the runtime does not know. The name keeps its
    // length, so the cached bundle still passes the hub's checks, and the
    // other functions still load.
    const fs::path graph = folder / "Encoder.mlmodelc" / "model.mil";
    std::string text = readFile(graph);
    // Finds the enc_10000ms function first, then the first pad op after it, so only that
    // function's graph is changed.
    const auto function = text.find("\"enc_10000ms\"");
    ASSERT_NE(function, std::string::npos);
    const auto op = text.find("\"op\": \"pad\"", function);
    ASSERT_NE(op, std::string::npos);
    // 11 is the length of "op": "pad" with its quotes and space; "pxd" has the same length, so the
    // file keeps its size.
    text.replace(op, 11, "\"op\": \"pxd\"");
    writeFile(graph, text);

    testing::ScopedOfflineMode offline(true);
    // Offline, so the edited cache entry is loaded as is and is never replaced by a fresh
    // download.
    const auto models = AsrModels::load(folder, std::nullopt, AsrModelVersion::v2);
    // The 10 s rung is dropped, yet the load still succeeds, with the 5 s and 15 s rungs and the
    // 15 s rung still being models.encoder.
    ASSERT_EQ(models.encoderLadder.size(), 2u);
    EXPECT_EQ(models.encoderLadder[0].seconds, 5.0);
    EXPECT_EQ(models.encoderLadder[1].seconds, 15.0);
    EXPECT_EQ(models.encoderLadder[1].model, models.encoder);
    EXPECT_TRUE(log.contains("Encoder ladder: 5.0 s, 15.0 s", "AsrModels"));
    EXPECT_TRUE(log.contains("Loaded encoder function enc_5000ms in ", "AsrModels"));
    EXPECT_FALSE(log.contains("Loaded encoder function enc_10000ms", "AsrModels"));
    // Counts the AsrModels records that start with "Encoder function "; each must name enc_10000ms
    // and be logged at the error type.
    std::size_t warnings = 0;
    for (const auto& record : log.records()) {
        if (record.category != "AsrModels" || record.message.rfind("Encoder function ", 0) != 0) continue;
        EXPECT_EQ(record.message.rfind("Encoder function enc_10000ms failed to load: ", 0), 0u) << record.message;
        EXPECT_EQ(record.type, platform::LogType::error);  // where warnings go in the system log
        ++warnings;
    }
    EXPECT_EQ(warnings, 1u);
    // The rungs that stayed run.
    EXPECT_TRUE(models.encoderLadder[0].model->prediction(*platform::ml::testing::features(
        {{"mel", platform::ml::testing::makeArray({1, 80, 501}, std::vector<float>(80 * 501, -23.0f))},
         {"mel_length", platform::ml::testing::makeArray({1}, {501.0f}, platform::ml::MLMultiArrayDataType::int32)}})));
}

TEST_F(AsrModelsServedTest, AVocabularyTheListingLacksIsFetchedOnItsOwn) {
    // A registry whose v2 listing has the models but not the vocabulary,
    // which the repository still serves.
    testing::ServedRegistry lacking;
    // A copy keeps the built folder, which other tests serve, untouched while its vocabulary is
    // removed.
    const fs::path copy = scratch / "served-v2";
    fs::copy(builtFolder(Repo::parakeetV2), copy, fs::copy_options::recursive);
    const std::string vocabulary = readFile(copy / "parakeet_vocab.json");
    fs::remove(copy / "parakeet_vocab.json");
    // serveFolder returns the served repository, and addFile puts a file there outside the
    // listing, so the hub's listing-based fetch skips it.
    auto& served = lacking.serveFolder(Repo::parakeetV2, copy);
    served.addFile("parakeet_vocab.json", vocabulary);  // served, not listed

    const fs::path folder = root / "parakeet-tdt-0.6b-v2";
    const auto models = AsrModels::downloadAndLoad(folder, std::nullopt, AsrModelVersion::v2);
    EXPECT_EQ(models.vocabulary.size(), 1024u);
    // The vocabulary written to disk is byte for byte the one served.
    EXPECT_EQ(readFile(folder / "parakeet_vocab.json"), vocabulary);
    EXPECT_TRUE(
        log.contains("Vocabulary parakeet_vocab.json missing after model download; fetching directly", "AsrModels"));
    // The size in the log is the byte count divided by 1024 in integer arithmetic, the same
    // division used here.
    EXPECT_TRUE(
        log.contains("Downloaded vocabulary parakeet_vocab.json (" + std::to_string(vocabulary.size() / 1024) + " KB)",
                     "AsrModels"));
}

TEST_F(AsrModelsServedTest, AFolderOtherThanTheRepositoryFolderWorksInItsSibling) {
    const fs::path given = root / "elsewhere";
    // Returns the given folder, but the files go to the repository folder beside it and the given
    // folder is never created.
    EXPECT_EQ(AsrModels::download(given, false, AsrModelVersion::v2), given);
    EXPECT_FALSE(fs::exists(given));
    EXPECT_TRUE(
        AsrModels::modelsExist(root / "parakeet-tdt-0.6b-v2", AsrModelVersion::v2, ParakeetEncoderPrecision::int8));
    // Loading from the given folder reads the sibling repository folder and builds the full
    // three-rung ladder.
    const auto models = AsrModels::load(given, std::nullopt, AsrModelVersion::v2);
    EXPECT_EQ(models.encoderLadder.size(), 3u);
    EXPECT_EQ(models.vocabulary.size(), 1024u);

    // A forced download removes the given folder and the repository folder
    // the hub fills, so everything is fetched afresh; the given folder is
    // still what it returns.
    writeFile(given / "stale.txt", "x");
    // A stale file in each folder shows what the forced download clears.
    writeFile(root / "parakeet-tdt-0.6b-v2" / "stale.txt", "x");
    const auto requests = registry.fileRequests();
    // force=true: both folders are cleared and the files are fetched again, so the request count
    // must rise.
    EXPECT_EQ(AsrModels::download(given, true, AsrModelVersion::v2), given);
    EXPECT_FALSE(fs::exists(given));
    EXPECT_FALSE(fs::exists(root / "parakeet-tdt-0.6b-v2" / "stale.txt"));
    EXPECT_GT(registry.fileRequests(), requests);
    // Passes for the given folder although it does not exist, so the presence check also looks in
    // the sibling repository folder.
    EXPECT_TRUE(AsrModels::modelsExist(given, AsrModelVersion::v2, ParakeetEncoderPrecision::int8));
}

TEST_F(AsrModelsServedTest, ACorruptDecoderIsFetchedOnceAndOfflineNothingIsDeleted) {
    const fs::path folder = root / "parakeet-tdt-0.6b-v2";
    AsrModels::download(folder, false, AsrModelVersion::v2);
    // A damaged model description passes the completeness check but fails
    // the load.
    const auto damage = [&] {
        // Overwrites every coremldata.bin under the decoder bundle; the bundle's other files stay,
        // so it still looks complete.
        for (const auto& entry : fs::recursive_directory_iterator(folder / "Decoder.mlmodelc")) {
            if (entry.is_regular_file() && entry.path().filename() == "coremldata.bin") {
                writeFile(entry.path(), "damaged");
            }
        }
    };
    damage();
    {
        testing::ScopedOfflineMode offline(true);
        // Offline the load throws, and the damaged decoder is kept because it could not be fetched
        // again.
        EXPECT_ANY_THROW(AsrModels::load(folder, std::nullopt, AsrModelVersion::v2));
        EXPECT_TRUE(fs::exists(folder / "Decoder.mlmodelc"));
        EXPECT_FALSE(log.contains("Deleting "));
    }
    const auto requests = registry.fileRequests();
    // Online, the same damage leads to one deletion and a fresh fetch of the decoder, and the load
    // succeeds.
    const auto models = AsrModels::load(folder, std::nullopt, AsrModelVersion::v2);
    EXPECT_TRUE(models.decoder);
    EXPECT_TRUE(log.contains("Deleting Decoder.mlmodelc and re-downloading\u2026"));
    std::size_t deletions = 0;
    // Counts messages starting with the deletion prefix, whatever their category, so a second
    // deletion of any entry would fail.
    for (const auto& message : log.messages()) deletions += message.rfind("Deleted corrupted cache entry at ", 0) == 0;
    EXPECT_EQ(deletions, 1u);
    EXPECT_TRUE(log.contains("Deleted corrupted cache entry at " + (folder / "Decoder.mlmodelc").string()));
    EXPECT_GT(registry.fileRequests(), requests);
}

TEST_F(AsrModelsServedTest, LoadLocalReadsTheFolderItselfAndNeedsEveryIdBelowTheBlank) {
    const fs::path folder = root / "parakeet-tdt-0.6b-v2";
    AsrModels::download(folder, false, AsrModelVersion::v2);
    // loadLocal builds no ladder, and its defaults match downloadAndLoad's: the preprocessor on
    // cpuOnly and the joint on cpuAndNeuralEngine.
    const auto models = AsrModels::loadLocal(folder, AsrModelVersion::v2, std::nullopt);
    EXPECT_TRUE(models.encoderLadder.empty());
    EXPECT_EQ(unitsOf(models.preprocessor), MLComputeUnits::cpuOnly);
    EXPECT_EQ(unitsOf(models.joint), MLComputeUnits::cpuAndNeuralEngine);

    // Extra ids above the blank are fine; a missing one below is not.
    std::string object = "{";
    for (int id = 0; id <= 1030; ++id) {
        if (id == 1023) continue;
        // The first entry, id 0, has no leading comma.
        object += (id ? ",\"" : "\"") + std::to_string(id) + "\":\"p\"";
    }
    writeFile(folder / "parakeet_vocab.json", object + "}");
    try {
        AsrModels::loadLocal(folder, AsrModelVersion::v2, std::nullopt);
        ADD_FAILURE() << "loaded";
    } catch (const AsrModelsError& error) {
        EXPECT_STREQ(error.what(),
                     "Failed to load ASR models: Local vocabulary must contain every token before the blank ID");
    }
    // With the decoder removed and a full 1024-entry array in place, the vocabulary check passes
    // and the next failure is the missing bundle.
    fs::remove_all(folder / "Decoder.mlmodelc");
    std::string array = "[\"p\"";
    for (int id = 1; id < 1024; ++id) array += ",\"p\"";
    writeFile(folder / "parakeet_vocab.json", array + "]");
    try {
        AsrModels::loadLocal(folder, AsrModelVersion::v2, std::nullopt);
        ADD_FAILURE() << "loaded";
    } catch (const AsrModelsError& error) {
        EXPECT_EQ(error.kind(), AsrModelsError::Kind::modelNotFound);
        // The error's text is the bundle's file name.
        EXPECT_EQ(error.text(), "Decoder.mlmodelc");
    }
}

// A vocabulary that lacks ids the decoder emits would turn their tokens into
// nothing: every loader refuses it.
TEST_F(AsrModelsServedTest, EveryLoaderRefusesAVocabularyWithoutEveryIdBelowTheBlank) {
    const fs::path folder = root / "parakeet-tdt-0.6b-v2";
    AsrModels::download(folder, false, AsrModelVersion::v2);
    testing::ScopedOfflineMode offline(true);
    // Both array and object shapes, empty and with a single id 0, must fail the same way.
    for (const std::string vocabulary : {"[]", "{}", R"({"0":"<unk>"})", R"(["<unk>"])"}) {
        SCOPED_TRACE(vocabulary);
        writeFile(folder / "parakeet_vocab.json", vocabulary);
        // Runs the same vocabulary through the cache loader and the local loader.
        for (const bool local : {false, true}) {
            try {
                if (local) {
                    AsrModels::loadLocal(folder, AsrModelVersion::v2, std::nullopt);
                } else {
                    // Offline, so load cannot mend the vocabulary by fetching it.
                    AsrModels::load(folder, std::nullopt, AsrModelVersion::v2);
                }
                ADD_FAILURE() << "loaded";
            } catch (const AsrModelsError& error) {
                EXPECT_STREQ(
                    error.what(),
                    "Failed to load ASR models: Local vocabulary must contain every token before the blank ID");
            }
        }
    }
}

// Folders filled with the hub's tiny test models and a scripted downloader:
// the marker test, the download list and the fused version.
class AsrModelsCacheTest : public ::testing::Test {
protected:
    // Builds a tiny model folder for the repository with the given marker policy and replaces its
    // vocabulary file with a JSON array of pieces.
    fs::path fill(Repo repo, testing::MarkerPolicy marker = testing::MarkerPolicy::expected) {
        // The Japanese set names its vocabulary vocab.json and every other set
        // parakeet_vocab.json.
        const auto vocabulary = repo == Repo::parakeetJa ? "vocab.json" : "parakeet_vocab.json";
        const auto folder = testing::makeModelFolder(root, repo, std::nullopt, {vocabulary}, marker);
        // A piece for every id below the largest blank.
        std::string pieces = R"(["a")";
        // Starts at 1 because the opening piece is id 0, so the array holds exactly blankId(v3)
        // entries.
        for (int id = 1; id < AsrModelVersions::blankId(AsrModelVersion::v3); ++id) pieces += R"(,"a")";
        writeFile(folder / vocabulary, pieces + "]");
        return folder;
    }

    platform::ml::testing::ScratchFolder scratch;
    LogCapture log;
    // The scripted downloader records every download and exposes an onDownload hook that a test
    // can set to throw.
    testing::ScopedRepositoryDownloader downloader;
    testing::ScopedOfflineMode online{false};
    const fs::path root = scratch / "Models";
};

TEST_F(AsrModelsCacheTest, TheMarkerDecidesWhetherTheHubIsAsked) {
    const auto v3 = fill(Repo::parakeetV3);
    // The expected marker makes the folder count as present, so download returns it and the
    // downloader sees nothing.
    EXPECT_EQ(AsrModels::download(v3, false, AsrModelVersion::v3), v3);
    EXPECT_TRUE(downloader->downloads().empty());
    EXPECT_TRUE(log.contains("ASR models already present at: ", "AsrModels"));

    // "main" with a trailing newline still matches, so the hub is again not asked.
    writeFile(v3 / ".sonvexaudio-revision", "main\n");
    AsrModels::download(v3, false, AsrModelVersion::v3);
    EXPECT_TRUE(downloader->downloads().empty());

    // Another revision, or a marker that is not UTF-8: each of the four
    // entries goes to the hub (which downloads, since the marker is off).
    for (const char* marker : {"other-revision", "\xff\xfe"}) {
        writeFile(v3 / ".sonvexaudio-revision", marker);
        const auto before = downloader->downloads().size();
        AsrModels::download(v3, false, AsrModelVersion::v3);
        // Each bad marker sends all four entries to the downloader, so the count rises by exactly
        // four.
        EXPECT_EQ(downloader->downloads().size(), before + 4) << marker;
    }

    // Pinned to a commit: without a marker every entry goes to the hub.
    const auto pelnar = fill(Repo::pelnar25, testing::MarkerPolicy::none);
    const auto before = downloader->downloads().size();
    EXPECT_EQ(AsrModels::download(pelnar, false, AsrModelVersion::pelnar25), pelnar);
    EXPECT_EQ(downloader->downloads().size(), before + 4);
}

TEST_F(AsrModelsCacheTest, ACancellationOrATransientErrorDeletesNothing) {
    const auto folder = fill(Repo::parakeetV2);
    // The decoder is damaged before any load, so only a load that went on would touch it.
    writeFile(folder / "Decoder.mlmodelc" / "coremldata.bin", "damaged");
    const auto damaged = readFile(folder / "Decoder.mlmodelc" / "coremldata.bin");

    // Cancelled just before the damaged decoder would load: a load that
    // went on would delete and fetch it.
    std::stop_source stop;
    // Stops on the Compiling progress for Decoder.mlmodelc, which comes before that bundle loads.
    const ProgressHandler cancelAtDecoder = [&](const DownloadProgress& progress) {
        if (const auto* compiling = std::get_if<DownloadPhase::Compiling>(&progress.phase.value);
            compiling && compiling->modelName == "Decoder.mlmodelc") {
            stop.request_stop();
        }
    };
    // A CancellationError surfaces from load, and the log says the cache is preserved.
    EXPECT_THROW(AsrModels::load(folder, std::nullopt, AsrModelVersion::v2, ParakeetEncoderPrecision::int8,
                                 std::nullopt, cancelAtDecoder, stop.get_token()),
                 platform::CancellationError);
    EXPECT_TRUE(log.contains("Load cancelled; preserving model cache. "));

    // A joint left half-downloaded sends the first hub step to the network,
    // which fails with a transient error.
    writeFile(folder / "JointDecision.mlmodelc" / "weights.partial", "x");
    // Every download now throws a stalled DownloadError for the joint, a transient failure.
    downloader->onDownload = [](const auto&) { throw DownloadError::stalled("JointDecision.mlmodelc", 120); };
    EXPECT_THROW(AsrModels::load(folder, std::nullopt, AsrModelVersion::v2), DownloadError);
    EXPECT_TRUE(log.contains("Load failed with transient network error; preserving model cache for resume. "));

    EXPECT_FALSE(log.contains("Deleting "));
    EXPECT_FALSE(log.contains("Deleted corrupted cache entry at "));
    // After both failures the damaged decoder, the partial joint and the encoder are all still
    // exactly as they were.
    EXPECT_EQ(readFile(folder / "Decoder.mlmodelc" / "coremldata.bin"), damaged);
    EXPECT_TRUE(fs::exists(folder / "JointDecision.mlmodelc" / "weights.partial"));
    EXPECT_TRUE(fs::exists(folder / "Encoder.mlmodelc"));
}

TEST_F(AsrModelsCacheTest, PelnarEncoderRuleAppliesWhereEachEntryPointSays) {
    const auto pelnar = fill(Repo::pelnar25);
    // Present: the download returns before the list is built.
    EXPECT_EQ(AsrModels::download(pelnar, false, AsrModelVersion::pelnar25, ParakeetEncoderPrecision::int8,
                                  MLComputeUnits::cpuAndNeuralEngine),
              pelnar);
    // Asking for MLComputeUnits::all makes downloadAndLoad throw AsrModelsError for this version.
    EXPECT_THROW(AsrModels::downloadAndLoad(pelnar, std::nullopt, AsrModelVersion::pelnar25,
                                            ParakeetEncoderPrecision::int8, MLComputeUnits::all),
                 AsrModelsError);
    const auto models = AsrModels::load(pelnar, std::nullopt, AsrModelVersion::pelnar25);
    // With no configuration, the pelnar25 encoder loads on cpuAndGPU.
    EXPECT_EQ(models.encoder->configuration().computeUnits(), MLComputeUnits::cpuAndGPU);
    EXPECT_TRUE(models.encoderLadder.empty());  // a single-function encoder
    EXPECT_FALSE(log.contains("Encoder ladder: ", "AsrModels"));
    {
        // On system version 14, load refuses pelnar25 and throws AsrModelsError.
        ScopedSystemVersion system(14);
        EXPECT_THROW(AsrModels::load(pelnar, std::nullopt, AsrModelVersion::pelnar25), AsrModelsError);
    }
}

TEST_F(AsrModelsCacheTest, FusedVersionLoadsWithoutEncoderAndWithoutACtcHead) {
    const auto folder = fill(Repo::parakeetTdtCtc110m);
    // Offline, so the missing head cannot be fetched from the CTC repository.
    testing::ScopedOfflineMode offline(true);
    MLModelConfiguration configuration;
    configuration.setComputeUnits(MLComputeUnits::all);
    // The preprocessor follows the configuration's units, all, and the missing head is only
    // logged.
    const auto models = AsrModels::load(folder, configuration, AsrModelVersion::tdtCtc110m);
    EXPECT_FALSE(models.encoder);
    EXPECT_TRUE(models.encoderLadder.empty());
    EXPECT_EQ(models.preprocessor->configuration().computeUnits(), MLComputeUnits::all);
    EXPECT_FALSE(models.ctcHead);
    EXPECT_TRUE(log.contains("CTC head model not available: ", "AsrModels"));

    // A local head beside the models is used.
    testing::writeTinyCompiledModel(folder / "CtcHead.mlmodelc");
    const auto withHead = AsrModels::load(folder, configuration, AsrModelVersion::tdtCtc110m);
    ASSERT_TRUE(withHead.ctcHead);
    EXPECT_EQ(withHead.ctcHead->configuration().computeUnits(), MLComputeUnits::all);
    EXPECT_TRUE(log.contains("[Beta] Loaded CTC head model from local directory", "AsrModels"));
}

TEST_F(AsrModelsCacheTest, PresenceAndValidation) {
    // Points XDG_DATA_HOME at scratch, so the default cache directory is empty at first.
    testing::ScopedEnvironment data("XDG_DATA_HOME", (scratch / "data").string());
    // isModelValid returns false and logs that no model files were found.
    EXPECT_FALSE(AsrModels::isModelValid(AsrModelVersion::tdtJa, ParakeetEncoderPrecision::int8));
    EXPECT_TRUE(log.contains("Model validation failed: model files not found", "AsrModels"));

    // The default cache directory for tdtJa ends in parakeet-ja; the folder is filled under its
    // parent.
    const auto cache = AsrModels::defaultCacheDirectory(AsrModelVersion::tdtJa);
    EXPECT_EQ(cache.filename(), "parakeet-ja");
    testing::makeModelFolder(cache.parent_path(), Repo::parakeetJa, std::nullopt, {"vocab.json"});
    EXPECT_TRUE(AsrModels::modelsExist(cache));
    EXPECT_TRUE(AsrModels::isModelValid(AsrModelVersion::tdtJa, ParakeetEncoderPrecision::int8));
    // Damaging Jointerv2.mlmodelc makes validation fail, with a "Joint - " message logged.
    writeFile(cache / "Jointerv2.mlmodelc" / "coremldata.bin", "broken");
    EXPECT_FALSE(AsrModels::isModelValid(AsrModelVersion::tdtJa, ParakeetEncoderPrecision::int8));
    EXPECT_TRUE(log.contains("Model validation failed: Joint - ", "AsrModels"));

    // A v3 folder with only the int8-v2 encoder is not complete for int8.
    const auto v3 = testing::makeModelFolder(root, Repo::parakeetV3, "int8-v2", {"parakeet_vocab.json"});
    // Without a version and precision the int8-v2 folder does not count as complete, but with
    // int8V2 it does.
    EXPECT_FALSE(AsrModels::modelsExist(v3));
    EXPECT_TRUE(AsrModels::modelsExist(v3, AsrModelVersion::v3, ParakeetEncoderPrecision::int8V2));
    // A .partial file in the encoder bundle makes the folder incomplete again.
    writeFile(v3 / "Encoder_v2.mlmodelc" / "weights.partial", "x");
    EXPECT_FALSE(AsrModels::modelsExist(v3, AsrModelVersion::v3, ParakeetEncoderPrecision::int8V2));
}

TEST(EncoderLadderTest, FunctionNamesAreRangeChecked) {
    // An optional sign and decimal digits between "enc_" and "ms" are required, with no fraction
    // and no second sign; the largest int64 value is accepted and a value past it is refused.
    const std::pair<const char*, std::optional<std::int64_t>> rows[] = {
        {"enc_15000ms", 15000},
        {"enc_+5000ms", 5000},
        {"enc_-5ms", -5},
        {"enc_ms", std::nullopt},
        {"enc_12.5ms", std::nullopt},
        {"encoder_main", std::nullopt},
        {"enc_15000", std::nullopt},
        {"enc_+-5ms", std::nullopt},
        {"enc_99999999999999999999ms", std::nullopt},
        {"enc_9223372036854775807ms", 9223372036854775807LL},
    };
    for (const auto& [name, expected] : rows) EXPECT_EQ(AsrModels::ladderFunctionMilliseconds(name), expected) << name;
}

TEST(AsrModelsConfigurationTest, OptimizedConfigurationFollowsCI) {
    {
        // CI set, even to an empty string, gives cpuOnly without low-precision GPU accumulation.
        testing::ScopedEnvironment ci("CI", "");
        const auto configuration = AsrModels::optimizedConfiguration(false);
        EXPECT_EQ(configuration.computeUnits(), MLComputeUnits::cpuOnly);
        EXPECT_FALSE(configuration.allowLowPrecisionAccumulationOnGPU());
    }
    // With CI unset, optimizedConfiguration(true) gives cpuAndNeuralEngine.
    testing::ScopedEnvironment ci("CI", std::nullopt);
    EXPECT_EQ(AsrModels::optimizedConfiguration(true).computeUnits(), MLComputeUnits::cpuAndNeuralEngine);
}

}  // namespace
}  // namespace sonvex
