// One multilingual model set loaded once for several recognisers: the
// shared loading ladder over each folder layout, and adoption.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Platform/ML/MLModel.hpp"
#include "Platform/ML/MLModelConfiguration.hpp"
#include "Platform/ML/MLModelLoadRecorder.hpp"
#include "Platform/ML/MLMultiArray.hpp"
#include "SonvexAudio/Core/Audio/AudioMelSpectrogram.hpp"
#include "SonvexAudio/Core/Results/ASRError.hpp"
#include "SonvexAudio/MultilingualRecognition/SharedNemotronMultilingualModels.hpp"
#include "SonvexAudio/MultilingualRecognition/StreamingNemotronMultilingualAsrManager.hpp"
#include "SonvexAudio/StreamingRecognition/NemotronMultilingualEncoder.hpp"
#include "Tests/SonvexAudio/MultilingualRecognition/MultilingualFolders.hpp"
#include "Tests/Support/HubNetwork/NetworkTestSupport.hpp"
#include "Tests/Support/Log/LogCapture.hpp"
#include "Tests/Support/Models/ModelFolders.hpp"
#include "Tests/Support/Models/ScopedSystemVersion.hpp"

namespace sonvex {
namespace {

namespace fs = std::filesystem;
using Manager = StreamingNemotronMultilingualAsrManager;
using platform::ml::MLComputeUnits;
using platform::ml::MLModelConfiguration;
using platform::ml::MLModelLoadRecorder;
using testing::LogCapture;
using testing::MultilingualFolders;
using testing::ScopedEnvironment;
using testing::ScopedSystemVersion;

// Log category of the recogniser's own lines; linesAfterStart keeps only records under it, so
// lines from other components never enter an expected list.
constexpr const char* category = "NemotronMultilingualStreaming";
// First line of every successful preload after its opening one; its numbers match the folders
// built here, which all use 1120 ms chunks.
const std::string configLine = "Loaded multilingual config: 1120ms chunks, vocab=40, 4 prompts";
// Closes each successful preload's lines, so a case's expected list is configLine, then its own
// lines, then this one.
const std::string readyLine = "Shared models preload complete — ready for N consumers";
// Expected right after the fused model's load line when a fused model serves with no bare decoder,
// as in the argmax-only and B3 cases; the layout with a bare decoder beside decoder_joint writes
// no such line.
const std::string leanLine = "Lean B1 ship: bare decoder/joint omitted; using fused decode path only.";
// Expected only in the everything case at system version 15; at version 14 the same folder gives
// neither this line nor encoderIsStateful.
const std::string statefulLine = "Encoder has MLState — per-stream state will be allocated on consumer init";
// Suffix of the no-decode-path error; cases put "ASR processing failed: No decode path in
// <folder>" in front, and replacingFolder fills in the real path.
const std::string noDecodePath =
    ": provide a fused decoder_joint (B1/B3) or both bare decoder.mlmodelc + joint.mlmodelc.";
// Full text, prefix included, for a batched joint beside a fused model without the bare
// decoder/joint pair; with a bare decoder and no fused model the no-decode-path error is raised
// instead, so that check runs first.
const std::string smartSpecError =
    "ASR processing failed: Smart-spec asset joint_noencproj_batched present but bare decoder/joint missing — K=4 "
    "needs both. Either add them or remove the smart-spec asset.";

// Per-model load line, e.g. loaded("joint") gives "Loaded shared joint.mlmodelc"; loads from
// packages log "Compiled + loaded shared …" instead.
std::string loaded(const std::string& name) { return "Loaded shared " + name + ".mlmodelc"; }

// A new configuration with only its compute units set, so a test can check that the recogniser
// keeps this very object and that loads follow its units.
std::shared_ptr<MLModelConfiguration> configurationWith(MLComputeUnits units) {
    auto configuration = std::make_shared<MLModelConfiguration>();
    configuration->setComputeUnits(units);
    return configuration;
}

// Takes the base list by value, so shared bases such as minimal() stay unchanged; the extra items
// are added at the end in order.
std::vector<std::string> with(std::vector<std::string> items, const std::vector<std::string>& more) {
    items.insert(items.end(), more.begin(), more.end());
    return items;
}

// Names each decode model the set holds by its bundle stem, so a case compares the chosen subset
// as a set; encoder and tokenizer are left out because every success must hold them and they are
// asserted on their own.
std::set<std::string> modelsOf(const SharedNemotronMultilingualModels& set) {
    std::set<std::string> names;
    if (set.decoder) names.insert("decoder");
    if (set.joint) names.insert("joint");
    if (set.decoderJoint) names.insert("decoder_joint");
    if (set.decoderJointArgmax) names.insert("decoder_joint_argmax");
    if (set.decoderJointNoEncProj) names.insert("decoder_joint_noencproj");
    if (set.jointNoEncProjBatched) names.insert("joint_noencproj_batched");
    return names;
}

// The recogniser's log lines after the preload's first one, warnings marked.
std::vector<std::string> linesAfterStart(const LogCapture& log) {
    std::vector<std::string> lines;
    for (const auto& record : log.records()) {
        if (record.category != category) continue;
        // Warnings get a "warning:" prefix so an expected list pins the level as well as the text.
        lines.push_back(record.level == AppLogger::Level::warning ? "warning:" + record.message : record.message);
    }
    // Drops the preload's opening line, whose text no case pins; an empty capture stays empty.
    if (!lines.empty()) lines.erase(lines.begin());
    return lines;
}

// One folder layout and what preloading it must give; a non-empty error means the preload must
// throw exactly that text, and the remaining expectations go unused.
struct LayoutCase {
    std::string name;
    std::vector<std::string> items;
    // Expected: the error's text (the folder's path written as <folder>),
    // or the encoder's bundle, the models and the lines after the
    // configuration line up to the closing one.
    std::string error;
    // Empty skips the encoder load-count check; the packages-only case does this because its
    // folder has no compiled encoder bundle.
    std::string encoderBundle = "encoder.mlmodelc";
    std::set<std::string> models;
    std::vector<std::string> lines;
    // System version the case runs under; at 15 a stateful encoder is reported, at 14 it is not.
    int systemVersion = 15;
    // Expected encoderIsStateful; only the everything case at version 15 sets it.
    bool stateful = false;
};

// Builds an error case; every field used only on success keeps its default and is never checked.
LayoutCase failing(std::string name, std::vector<std::string> items, std::string error) {
    LayoutCase item;
    item.name = std::move(name);
    item.items = std::move(items);
    item.error = std::move(error);
    return item;
}

// Puts the case's real folder path in place of each "<folder>" mark, since the path is only known
// once the folder is built.
std::string replacingFolder(std::string text, const fs::path& folder) {
    const std::string mark = "<folder>";
    for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark))
        text.replace(at, mark.size(), folder.string());
    return text;
}

TEST(SharedNemotronMultilingualModels, EachFolderLayoutGivesItsSetLinesOrError) {
    const auto minimal = MultilingualFolders::minimal();
    const auto everything = MultilingualFolders::everything();
    // Among fused models the argmax one is taken over decoder_joint_noencproj (B3), and B3 over
    // decoder_joint (B1); a bare decoder is loaded beside a fused model, and encoder_v2.mlpackage
    // alone does not count as an encoder.
    const std::vector<LayoutCase> cases{
        {"everything: the newer encoder, the argmax model alone of the fused ones",
         everything,
         "",
         "encoder_v2.mlmodelc",
         {"decoder", "joint", "decoder_joint_argmax", "joint_noencproj_batched"},
         {statefulLine, loaded("decoder"), loaded("joint"), loaded("decoder_joint_argmax"),
          loaded("joint_noencproj_batched")},
         15,
         true},
        {"a stateful encoder before version 15",
         everything,
         "",
         "encoder_v2.mlmodelc",
         {"decoder", "joint", "decoder_joint_argmax", "joint_noencproj_batched"},
         {loaded("decoder"), loaded("joint"), loaded("decoder_joint_argmax"), loaded("joint_noencproj_batched")},
         14},
        {"argmax only",
         with(minimal, {"decoder_joint_argmax.mlmodelc"}),
         "",
         "encoder.mlmodelc",
         {"decoder_joint_argmax"},
         {loaded("decoder_joint_argmax"), leanLine}},
        {"the three fused models: the argmax one only",
         with(minimal, {"decoder_joint.mlmodelc", "decoder_joint_argmax.mlmodelc", "decoder_joint_noencproj.mlmodelc"}),
         "",
         "encoder.mlmodelc",
         {"decoder_joint_argmax"},
         {loaded("decoder_joint_argmax"), leanLine}},
        {"B3 before B1",
         with(minimal, {"decoder_joint.mlmodelc", "decoder_joint_noencproj.mlmodelc"}),
         "",
         "encoder.mlmodelc",
         {"decoder_joint_noencproj"},
         {loaded("decoder_joint_noencproj"), leanLine}},
        {"a fused model beside one bare model keeps it without a line",
         with(minimal, {"decoder.mlmodelc", "decoder_joint.mlmodelc"}),
         "",
         "encoder.mlmodelc",
         {"decoder", "decoder_joint"},
         {loaded("decoder"), loaded("decoder_joint")}},
        {"the bare pair with the batched joint",
         with(minimal, {"decoder.mlmodelc", "joint.mlmodelc", "joint_noencproj_batched.mlmodelc"}),
         "",
         "encoder.mlmodelc",
         {"decoder", "joint", "joint_noencproj_batched"},
         {loaded("decoder"), loaded("joint"), loaded("joint_noencproj_batched")}},
        failing("bare decoder only", with(minimal, {"decoder.mlmodelc"}),
                "ASR processing failed: No decode path in <folder>" + noDecodePath),
        failing("no decode model", minimal, "ASR processing failed: No decode path in <folder>" + noDecodePath),
        failing("batched joint and fused model without the bare pair",
                with(minimal, {"decoder_joint.mlmodelc", "joint_noencproj_batched.mlmodelc"}), smartSpecError),
        failing("batched joint beside a bare decoder only: the decode path is missing first",
                with(minimal, {"decoder.mlmodelc", "joint_noencproj_batched.mlmodelc"}),
                "ASR processing failed: No decode path in <folder>" + noDecodePath),
        failing("no metadata", {"tokenizer.json", "encoder.mlmodelc", "decoder_joint.mlmodelc"},
                "ASR processing failed: metadata.json not found at <folder>/metadata.json."),
        failing("only a package of the newer encoder",
                {"metadata.json", "tokenizer.json", "encoder_v2.mlpackage", "decoder_joint.mlmodelc"},
                "ASR processing failed: Neither encoder.mlmodelc nor encoder.mlpackage found in <folder>"),
        {"packages only",
         {"metadata.json", "tokenizer.json", "encoder.mlpackage", "decoder.mlpackage", "joint.mlpackage"},
         "",
         "",
         {"decoder", "joint"},
         {"Compiled + loaded shared decoder.mlpackage", "Compiled + loaded shared joint.mlpackage"}},
    };
    // Gives each case a folder name of its own, so no layout sees another's files.
    int index = 0;
    for (const LayoutCase& item : cases) {
        SCOPED_TRACE(item.name);
        // Any package in the layout turns on the no-cache checks at the end of the case.
        const bool packages = std::any_of(item.items.begin(), item.items.end(),
                                          [](const std::string& name) { return name.ends_with(".mlpackage"); });
        const fs::path folder =
            MultilingualFolders::shared("shared-layout-" + std::to_string(index++), 1120, item.items);
        // Unset, so the batched joint's compute units come only from the configuration and not
        // from the process environment.
        const ScopedEnvironment batched("SONVEXAUDIO_JOINT_BATCHED_CU", std::nullopt);
        // The stateful check depends on this: the same stateful encoder is reported at 15 and not
        // at 14.
        const ScopedSystemVersion version(item.systemVersion);
        // Both recorders start before the preload, so they see every line and every load it makes.
        const LogCapture log;
        const MLModelLoadRecorder loads;
        // Error case: the preload must throw ASRError with the exact text; any other exception
        // type escapes the try and fails the test.
        if (!item.error.empty()) {
            try {
                Manager::preloadShared(folder);
                ADD_FAILURE() << "no error";
            } catch (const ASRError& error) {
                EXPECT_EQ(std::string(error.what()), replacingFolder(item.error, folder));
            }
            // These two must fail before any model is loaded, so the metadata and encoder checks
            // come ahead of every load; the other error cases do not check loads.
            if (item.name == "no metadata" || item.name == "only a package of the newer encoder") {
                EXPECT_TRUE(loads.records().empty());
            }
            continue;
        }
        const auto set = Manager::preloadShared(folder);
        EXPECT_EQ(modelsOf(set), item.models);
        EXPECT_EQ(set.encoderIsStateful, item.stateful);
        // A missing piece ends the whole test here, not just this case.
        ASSERT_TRUE(set.encoder && set.tokenizer && set.mlConfiguration);
        EXPECT_EQ(set.config.chunkMs, 1120);
        // With no configuration passed, the preload builds its own: CPU and Neural Engine units,
        // with low-precision accumulation on the GPU allowed.
        EXPECT_EQ(set.mlConfiguration->computeUnits(), MLComputeUnits::cpuAndNeuralEngine);
        EXPECT_TRUE(set.mlConfiguration->allowLowPrecisionAccumulationOnGPU());
        std::vector<std::string> expected{configLine};
        expected.insert(expected.end(), item.lines.begin(), item.lines.end());
        expected.push_back(readyLine);
        EXPECT_EQ(linesAfterStart(log), expected);
        // The chosen encoder bundle loads exactly once and the other variant never; in the
        // everything cases that bundle is encoder_v2.
        if (!item.encoderBundle.empty()) {
            EXPECT_EQ(loads.recordsOf(item.encoderBundle).size(), 1u);
            EXPECT_TRUE(
                loads.recordsOf(item.encoderBundle == "encoder.mlmodelc" ? "encoder_v2.mlmodelc" : "encoder.mlmodelc")
                    .empty());
        }
        if (packages) {
            // Nothing is cached beside the packages: a second call compiles
            // again, and no compiled copy stays anywhere.
            EXPECT_FALSE(fs::exists(folder / "decoder.mlmodelc"));
            EXPECT_FALSE(fs::exists(folder / "encoder.mlmodelc"));
            // A new capture, so only the second call's lines are counted.
            const LogCapture again;
            Manager::preloadShared(folder);
            const auto lines = linesAfterStart(again);
            // The second call writes exactly one compile line for the decoder, so it compiled
            // again rather than reusing anything from the first call.
            EXPECT_EQ(std::count(lines.begin(), lines.end(), "Compiled + loaded shared decoder.mlpackage"), 1);
            // Every recorded load, from both calls, sits in a directory that no longer exists once
            // the preload has returned, so each compiled copy is removed after loading.
            for (const auto& record : loads.records()) EXPECT_FALSE(fs::exists(record.url.parent_path())) << record.url;
        }
    }
}

TEST(SharedNemotronMultilingualModels, ABrokenCompiledModelFailsWithoutTryingItsPackage) {
    // The decoder is present as a package, while joint and decoder_joint are compiled bundles.
    const fs::path folder = MultilingualFolders::fresh(
        "broken-decoder", 1120,
        with(MultilingualFolders::minimal(), {"decoder.mlpackage", "joint.mlmodelc", "decoder_joint.mlmodelc"}));
    // A decoder.mlmodelc whose only file holds text, beside decoder.mlpackage, so the compiled
    // bundle is found first and fails to load.
    fs::create_directories(folder / "decoder.mlmodelc");
    testing::writeFile(folder / "decoder.mlmodelc" / "coremldata.bin", "not a model");
    const MLModelLoadRecorder loads;
    // The load failure propagates rather than being answered by compiling decoder.mlpackage.
    EXPECT_ANY_THROW(Manager::preloadShared(folder));
    // decoder_joint is never loaded, so the ladder stops at the broken decoder before it reaches
    // the fused models.
    EXPECT_TRUE(loads.recordsOf("decoder_joint.mlmodelc").empty());
    // Without the broken bundle the package serves.
    fs::remove_all(folder / "decoder.mlmodelc");
    // Once the bundle is gone, the decoder is compiled from its package and loaded.
    EXPECT_NE(Manager::preloadShared(folder).decoder, nullptr);
}

TEST(SharedNemotronMultilingualModels, ComputeUnitsFollowTheCallersConfigurationAndTheBatchedJointVariable) {
    // full holds a batched joint; lean holds only decoder_joint, so it has no batched joint to
    // load.
    const fs::path full = MultilingualFolders::shared("shared-units", 1120, MultilingualFolders::everything());
    const fs::path lean = MultilingualFolders::shared("shared-units-lean", 1120,
                                                      with(MultilingualFolders::minimal(), {"decoder_joint.mlmodelc"}));
    struct Case {
        std::optional<std::string> variable;
        fs::path folder;
        MLComputeUnits batched;
        std::string line;  // the variable's line, empty for none
    };
    // Unset leaves the batched joint on the caller's cpuOnly; "cpu_and_gpu" is read regardless of
    // letter case and logged in upper case with the enum's number; the unknown "GPU" logs a
    // warning and falls back; "ALL" on the lean folder is still logged, though no batched joint is
    // loaded there, so no record tests its units.
    for (const Case& item : {
             Case{std::nullopt, full, MLComputeUnits::cpuOnly, ""},
             Case{"cpu_and_gpu", full, MLComputeUnits::cpuAndGPU,
                  "SONVEXAUDIO_JOINT_BATCHED_CU=CPU_AND_GPU → MLComputeUnits.1"},
             Case{"GPU", full, MLComputeUnits::cpuOnly,
                  "warning:Unknown value for SONVEXAUDIO_JOINT_BATCHED_CU: GPU; ignoring"},
             Case{"all", lean, MLComputeUnits::all, "SONVEXAUDIO_JOINT_BATCHED_CU=ALL → MLComputeUnits.2"},
         }) {
        SCOPED_TRACE(item.variable.value_or("(unset)"));
        const ScopedEnvironment batched("SONVEXAUDIO_JOINT_BATCHED_CU", item.variable);
        // Every case passes cpuOnly, so any other unit seen on a load can only come from the
        // variable.
        const auto configuration = configurationWith(MLComputeUnits::cpuOnly);
        const LogCapture log;
        const MLModelLoadRecorder loads;
        const auto set = Manager::preloadShared(item.folder, configuration);
        // The set holds the caller's object itself, compared by pointer.
        EXPECT_EQ(set.mlConfiguration, configuration);
        for (const auto& record : loads.records()) {
            const bool isBatched = record.url.filename() == "joint_noencproj_batched.mlmodelc";
            // Only the batched joint's load takes the variable's units; every other load keeps the
            // caller's cpuOnly.
            EXPECT_EQ(record.computeUnits, isBatched ? item.batched : MLComputeUnits::cpuOnly) << record.url;
        }
        const auto lines = linesAfterStart(log);
        // The variable's line appears exactly once when one is expected; when none is, counting
        // the empty string must give 0.
        EXPECT_EQ(std::count(lines.begin(), lines.end(), item.line), item.line.empty() ? 0 : 1);
    }
}

// Fixture sharing one everything folder across the suite, built once in SetUpTestSuite.
class SharedModelAdoption : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        folder_ = MultilingualFolders::shared("adoption", 1120, MultilingualFolders::everything());
    }
    static fs::path folder_;
    // Each test runs with the five compute-unit variables unset for the test object's lifetime, so
    // loads follow only the configuration passed in.
    const ScopedEnvironment batched{"SONVEXAUDIO_JOINT_BATCHED_CU", std::nullopt};
    const ScopedEnvironment encoder{"SONVEXAUDIO_ENCODER_CU", std::nullopt};
    const ScopedEnvironment decoder{"SONVEXAUDIO_DECODER_CU", std::nullopt};
    const ScopedEnvironment joint{"SONVEXAUDIO_JOINT_CU", std::nullopt};
    const ScopedEnvironment fused{"SONVEXAUDIO_DECODERJOINT_CU", std::nullopt};
};
fs::path SharedModelAdoption::folder_;

// Null gives an empty shape, so a missing array can be compared without being dereferenced.
std::vector<std::int64_t> shapeOf(const std::shared_ptr<platform::ml::MLMultiArray>& array) {
    return array ? array->shape() : std::vector<std::int64_t>{};
}

TEST_F(SharedModelAdoption, RecognisersHoldTheSetsObjectsAndBuffersOfTheirOwn) {
    // The managers below pass nullptr, yet each must end up holding this set's configuration.
    const auto set = Manager::preloadShared(folder_, configurationWith(MLComputeUnits::cpuOnly));
    Manager first(nullptr);
    Manager second(nullptr);
    // Set before any model, so the test can show the code surviving adoption while the prompt
    // changes.
    first.setLanguage("de");
    EXPECT_EQ(first.promptId(), 101);  // the built-in table before any model
    const LogCapture log;
    // Both adopt the same set; the capture started just before, so the initialized line comes from
    // adoption.
    first.loadFromShared(set);
    second.loadFromShared(set);
    EXPECT_TRUE(
        log.contains("Nemotron multilingual manager initialized from shared models (1120ms chunks).", category));

    const auto a = first.inspect();
    const auto b = second.inspect();
    for (const auto* view : {&a, &b}) {
        ASSERT_TRUE(view->encoder);
        // Compared by pointer: adoption shares the set's loaded objects instead of loading its
        // own.
        EXPECT_EQ(view->encoder->singleModel(), set.encoder);
        EXPECT_EQ(view->decoder, set.decoder);
        EXPECT_EQ(view->joint, set.joint);
        EXPECT_EQ(view->decoderJointArgmax, set.decoderJointArgmax);
        EXPECT_EQ(view->jointNoEncProjBatched, set.jointNoEncProjBatched);
        EXPECT_EQ(view->tokenizer, set.tokenizer);
        // The window is taken from the batched joint, 4 here against the built-in 8.
        EXPECT_EQ(view->jointNoEncProjBatchedK, 4);
        // An adopted recogniser has no model folder of its own.
        EXPECT_FALSE(view->modelDirectory);
        EXPECT_TRUE(view->hasMelExtractors);
        EXPECT_TRUE(view->encoderState);  // the stateful newer encoder, version 15
        // The built-in 13087 becomes 40, matching the vocab=40 of the loaded config.
        EXPECT_EQ(view->lastToken, 40);
    }
    EXPECT_EQ(first.mlConfiguration(), set.mlConfiguration);
    EXPECT_EQ(second.mlConfiguration(), set.mlConfiguration);
    EXPECT_EQ(first.config(), set.config);
    // The front ends run on the set's tables, each on a spectrogram of its own.
    ASSERT_TRUE(set.melFrontEnd && a.melSpectrogram && a.prefetchMelSpectrogram && b.melSpectrogram);
    // Address of the set's filterbank; each recogniser's extractor must point at this same table.
    const auto* tables = &set.melFrontEnd->mel->getFilterbank();
    EXPECT_EQ(&a.melSpectrogram->getFilterbank(), tables);
    EXPECT_EQ(&a.prefetchMelSpectrogram->getFilterbank(), tables);
    EXPECT_EQ(&b.melSpectrogram->getFilterbank(), tables);
    // Yet the four spectrogram objects are distinct: one in the set, two in a, one in b.
    EXPECT_EQ(std::set<const AudioMelSpectrogram*>({set.melFrontEnd->mel.get(), a.melSpectrogram.get(),
                                                    a.prefetchMelSpectrogram.get(), b.melSpectrogram.get()})
                  .size(),
              4u);
    // Per-stream objects are never shared.
    EXPECT_NE(a.hState, b.hState);
    EXPECT_NE(a.cacheChannel, b.cacheChannel);
    EXPECT_NE(a.encoderState, b.encoderState);
    EXPECT_NE(a.decoderPredictionOptions, b.decoderPredictionOptions);
    EXPECT_NE(a.tokenInputBuf, b.tokenInputBuf);
    // The prompt goes back to the model's default; the language stays.
    EXPECT_EQ(first.promptId(), 0);
    EXPECT_EQ(a.currentLanguageCode, "de");

    // Without a batched joint the window keeps its value.
    const auto lean = Manager::preloadShared(MultilingualFolders::shared(
        "adoption-lean", 1120, with(MultilingualFolders::minimal(), {"decoder_joint.mlmodelc"})));
    Manager fresh(nullptr);
    fresh.loadFromShared(lean);
    // The built-in 8 stays, since the lean set has no batched joint.
    EXPECT_EQ(fresh.inspect().jointNoEncProjBatchedK, 8);
    // Adopting again replaces every model, absent ones included.
    first.loadFromShared(lean);
    EXPECT_EQ(first.inspect().decoder, nullptr);
    EXPECT_EQ(first.inspect().decoderJoint, lean.decoderJoint);
    // Still 4 from the earlier set: a set without a batched joint leaves the window as it was.
    EXPECT_EQ(first.inspect().jointNoEncProjBatchedK, 4);
}

TEST_F(SharedModelAdoption, AdoptingMatchesLoadingTheFolderYourself) {
    const auto configuration = configurationWith(MLComputeUnits::cpuOnly);
    // Both recognisers share one configuration object, so any difference below comes from how the
    // models were obtained.
    Manager own(configuration);
    own.loadModels(folder_);
    Manager adopted(configuration);
    adopted.loadFromShared(Manager::preloadShared(folder_, configuration));
    const auto mine = own.inspect();
    const auto theirs = adopted.inspect();

    // One presence flag per model, per prediction options and for the mel extractors, so both
    // recognisers must hold the same pieces without their pointers being equal.
    const auto names = [](const Manager::Inspection& view) {
        return std::vector<bool>{view.decoder != nullptr,
                                 view.joint != nullptr,
                                 view.decoderJoint != nullptr,
                                 view.decoderJointArgmax != nullptr,
                                 view.decoderJointNoEncProj != nullptr,
                                 view.jointNoEncProjBatched != nullptr,
                                 view.encoderState != nullptr,
                                 view.encoderPredictionOptions != nullptr,
                                 view.decoderPredictionOptions != nullptr,
                                 view.jointPredictionOptions != nullptr,
                                 view.decoderJointPredictionOptions != nullptr,
                                 view.decoderJointArgmaxPredictionOptions != nullptr,
                                 view.decoderJointNoEncProjPredictionOptions != nullptr,
                                 view.jointNoEncProjBatchedPredictionOptions != nullptr,
                                 view.hasMelExtractors};
    };
    EXPECT_EQ(names(mine), names(theirs));
    EXPECT_EQ(mine.jointNoEncProjBatchedK, theirs.jointNoEncProjBatchedK);
    EXPECT_EQ(mine.lastToken, theirs.lastToken);
    EXPECT_EQ(own.promptId(), adopted.promptId());
    EXPECT_EQ(own.config(), adopted.config());
    // Each per-stream array pair must agree in shape, data type and every element, so an adopted
    // recogniser starts from the same state as one that loaded the folder itself.
    for (const auto& [ours, adoptedArray] :
         {std::pair{mine.cacheChannel, theirs.cacheChannel}, std::pair{mine.cacheTime, theirs.cacheTime},
          std::pair{mine.cacheLen, theirs.cacheLen}, std::pair{mine.hState, theirs.hState},
          std::pair{mine.cState, theirs.cState}, std::pair{mine.encoderStepBuf, theirs.encoderStepBuf},
          std::pair{mine.encoderProjStepBuf, theirs.encoderProjStepBuf},
          std::pair{mine.tokenInputBuf, theirs.tokenInputBuf}, std::pair{mine.tokenLenBuf, theirs.tokenLenBuf}}) {
        ASSERT_TRUE(ours && adoptedArray);
        EXPECT_EQ(shapeOf(ours), shapeOf(adoptedArray));
        EXPECT_EQ(ours->dataType(), adoptedArray->dataType());
        // ASSERT_EQ stops the test at the first differing element and prints its index.
        for (std::int64_t i = 0; i < ours->count(); ++i) ASSERT_EQ(ours->value(i), adoptedArray->value(i)) << i;
    }
    // The own ladder also takes folders the shared one refuses.
    const fs::path noDecodePath = MultilingualFolders::shared("adoption-refused", 1120, MultilingualFolders::minimal());
    EXPECT_THROW(Manager::preloadShared(noDecodePath), ASRError);
    EXPECT_NO_THROW(own.loadModels(noDecodePath));
}

}  // namespace
}  // namespace sonvex
