/*
 * Checks how the streaming multilingual recogniser loads a model folder: which encoder and decode
 * models it keeps, the log lines it writes, the compute units each bundle gets, and what a failed
 * or repeated load leaves behind. Each test builds a fixture folder through MultilingualFolders
 * and pins the loading variables, plus the system version and TMPDIR where needed. It then starts
 * log and model-load capture just before loadModels, so only that load is recorded. Results are
 * read back through inspect(), which exposes the loaded models, step buffers and prediction
 * options. Later tests cover package compilation, the compiled cache beside the package,
 * concurrent loaders of one folder and a folder that cannot be written.
 */
#include "SonvexAudio/MultilingualRecognition/StreamingNemotronMultilingualAsrManager.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Platform/ML/MLModel.hpp"
#include "Platform/ML/MLModelConfiguration.hpp"
#include "Platform/ML/MLModelLoadRecorder.hpp"
#include "Platform/ML/MLMultiArray.hpp"
#include "SonvexAudio/Core/Results/ASRError.hpp"
#include "Tests/SonvexAudio/MultilingualRecognition/MultilingualFolders.hpp"
#include "Tests/Support/HubNetwork/NetworkTestSupport.hpp"
#include "Tests/Support/Log/LogCapture.hpp"
#include "Tests/Support/ML/ModelFixtures.hpp"
#include "Tests/Support/Models/ModelFolders.hpp"
#include "Tests/Support/Models/ScopedSystemVersion.hpp"

namespace sonvex {
namespace {

namespace fs = std::filesystem;
using Manager = StreamingNemotronMultilingualAsrManager;
using platform::ml::MLComputeUnits;
using platform::ml::MLModelConfiguration;
using platform::ml::MLModelLoadRecorder;
using platform::ml::testing::ScratchFolder;
using testing::LogCapture;
using testing::MultilingualFolders;
using testing::ScopedEnvironment;
using testing::ScopedSystemVersion;

// Only log records of this category are compared, so lines from other subsystems written during
// the load never disturb the expected sequence.
constexpr const char* category = "NemotronMultilingualStreaming";

// The variables that steer loading. LoadingEnvironment gives each of them a scope, so a value set
// in the shell that runs the tests cannot change which models or compute units a case sees.
const std::vector<std::string>& variables() {
    static const std::vector<std::string> names{
        "SONVEXAUDIO_ENCODER_CU",      "SONVEXAUDIO_DECODER_CU",       "SONVEXAUDIO_JOINT_CU",
        "SONVEXAUDIO_DECODERJOINT_CU", "SONVEXAUDIO_JOINT_BATCHED_CU", "SONVEXAUDIO_ENABLE_SMART_SPECULATIVE",
    };
    return names;
}

// Every loading variable unset but the given ones, for the object's life.
class LoadingEnvironment {
public:
    // One ScopedEnvironment per known name, set to the given value or unset through nullopt.
    // Entries of values whose names are not in variables() are ignored, so a misspelled key
    // silently leaves its variable unset.
    explicit LoadingEnvironment(const std::map<std::string, std::string>& values) {
        for (const std::string& name : variables()) {
            const auto value = values.find(name);
            scopes_.push_back(std::make_unique<ScopedEnvironment>(
                name.c_str(), value == values.end() ? std::nullopt : std::optional<std::string>(value->second)));
        }
    }

private:
    // Scopes in variables() order, held through unique_ptr so growing the vector never has to move
    // a ScopedEnvironment.
    std::vector<std::unique_ptr<ScopedEnvironment>> scopes_;
};

// The default configuration handed to the manager. Bundles with no variable of their own load on
// CPU only, as the compute-units case expects for joint.mlmodelc.
std::shared_ptr<MLModelConfiguration> cpuOnly() {
    auto configuration = std::make_shared<MLModelConfiguration>();
    configuration->setComputeUnits(MLComputeUnits::cpuOnly);
    return configuration;
}

// The decode models a load left, by their folder names.
std::set<std::string> decodeModels(const Manager::Inspection& view) {
    // Each non-null model of the inspection adds its bundle stem. An empty set means no decode
    // model loaded, as in the minimal layout.
    std::set<std::string> names;
    if (view.decoder) names.insert("decoder");
    if (view.joint) names.insert("joint");
    if (view.decoderJoint) names.insert("decoder_joint");
    if (view.decoderJointArgmax) names.insert("decoder_joint_argmax");
    if (view.decoderJointNoEncProj) names.insert("decoder_joint_noencproj");
    if (view.jointNoEncProjBatched) names.insert("joint_noencproj_batched");
    return names;
}

// The first expected line. The path is written as folder.string() gives it, so a case must compare
// against the very folder it loaded.
std::string loadingLine(const fs::path& folder) {
    return "Loading Nemotron multilingual CoreML models from " + folder.string() + "...";
}

// vocab=40, 4 prompts and default=0 come from the fixture metadata and are the same for every
// layout; only the chunk length changes, 1120 or 2240 ms.
std::string configLine(int chunkMs) {
    return "Loaded multilingual config: " + std::to_string(chunkMs) + "ms chunks, vocab=40, 4 prompts, default=0";
}

const std::string statefulLine = "Loaded stateful encoder (MLState cache) — using ANE-resident cache path";
const std::string argmaxLine = "Loaded decoder_joint_argmax — using triple-fusion inner-loop path";
const std::string noEncProjLine = "Loaded decoder_joint_noencproj — using B3+B1 inner-loop path";
const std::string mergedLine = "Loaded decoder_joint — using merged inner-loop path";
const std::string batchedLine = "Loaded joint_noencproj_batched — smart speculative-blank path available";
// K = 4 matches the batched joint built into the fixtures, hence k 4 in every case that loads it;
// cases without it expect 8.
const std::string kLine = "Smart-spec K = 4 (from joint_noencproj_batched encoder_proj input shape)";
const std::string enabledLine = "Smart-spec: enabled (default-on; assets present; K=4)";
// Logged when no batched joint is present: as plain info when the switch is unset, and as a
// warning when it is set to 1.
const std::string noBatchedLine =
    "Smart-spec: assets missing (joint_noencproj_batched.mlpackage); falling back to legacy inner loop";
// The split encoder's form of the fallback. The batched joint and decoder_joint_noencproj need the
// encoder projection, which the split encoder does not give, so both are dropped even when
// present.
const std::string splitMissingLine =
    "Smart-spec: assets missing (encoder_proj (the split encoder does not emit it)); falling back to legacy inner "
    "loop";
const std::string warmedLine = "Model warm-up complete";

std::string loadedLine(int chunkMs) {
    return "Nemotron multilingual models loaded successfully (" + std::to_string(chunkMs) + "ms chunks).";
}

// One folder layout and what its load must give. Cases are written as positional aggregates, so
// this field order is the order of every initialiser below; reordering fields would silently shift
// values between them.
struct LayoutCase {
    std::string name;
    std::vector<std::string> items;
    std::map<std::string, std::string> environment;
    // Passed to ScopedSystemVersion. The cases show that 14 loads encoder_v2 without its MLState
    // cache, while 15 keeps it.
    int systemVersion = 15;
    // True loads the encoder from MultilingualFolders::splitPieces() at the 2240 ms tier instead
    // of from a bundle in the folder.
    bool split = false;
    // Expected:
    std::string encoderBundle;  // the bundle the encoder came from; none for the split encoder
    bool stateful = false;
    std::set<std::string> models;
    // 8 is what inspect() reports when no batched joint sets K.
    std::int64_t k = 8;
    // The log lines between the configuration line and the warm-up line.
    std::vector<std::string> lines;
    // Compute units of bundles (by folder name).
    std::map<std::string, MLComputeUnits> units;
};

// Takes items by value so the shared minimal and everything lists stay unchanged; for example,
// with(minimal, {"decoder.mlmodelc"}) is minimal plus one bundle.
std::vector<std::string> with(std::vector<std::string> items, const std::vector<std::string>& more) {
    items.insert(items.end(), more.begin(), more.end());
    return items;
}

// Declared ahead so the case tables can come first; both layout tests run through it.
void checkLayouts(const std::vector<LayoutCase>& cases);

// Each case goes in as the folder's items, environment and system version, and comes out as the
// decode models, K, encoder state, log lines and compute units. The everything layout shows the
// priorities: encoder_v2 is chosen over encoder, and decoder_joint_argmax is kept as the only
// fused model.
TEST(StreamingNemotronMultilingualLoading, EachFolderLayoutGivesItsModelsWindowAndLogLines) {
    const auto minimal = MultilingualFolders::minimal();
    const auto everything = MultilingualFolders::everything();
    const std::vector<LayoutCase> cases{
        {"everything: v2 encoder first, the argmax model alone of the fused ones",
         everything,
         {},
         15,
         false,
         "encoder_v2.mlmodelc",
         true,
         {"decoder", "joint", "decoder_joint_argmax", "joint_noencproj_batched"},
         4,
         {statefulLine, argmaxLine, batchedLine, kLine, enabledLine},
         {{"encoder_v2.mlmodelc", MLComputeUnits::cpuOnly}}},
        {"a stateful encoder before version 15 gets no state",
         everything,
         {},
         14,
         false,
         "encoder_v2.mlmodelc",
         false,
         {"decoder", "joint", "decoder_joint_argmax", "joint_noencproj_batched"},
         4,
         {argmaxLine, batchedLine, kLine, enabledLine},
         {}},
        {"without the argmax model, noencproj over decoder_joint",
         with(minimal, {"decoder_joint_noencproj.mlmodelc", "decoder_joint.mlmodelc"}),
         {},
         15,
         false,
         "encoder.mlmodelc",
         false,
         {"decoder_joint_noencproj"},
         8,
         {noEncProjLine, noBatchedLine},
         {}},
        {"a package-only fused model compiles once and ignores the argmax variable",
         with(minimal, {"decoder_joint.mlpackage"}),
         {{"SONVEXAUDIO_DECODERJOINT_CU", "ALL"}},
         15,
         false,
         "encoder.mlmodelc",
         false,
         {"decoder_joint"},
         8,
         {"Compiling decoder_joint.mlpackage to .mlmodelc (first run only)...", mergedLine, noBatchedLine},
         {{"decoder_joint.mlmodelc", MLComputeUnits::cpuOnly}}},
        {"no decode model at all still loads",
         minimal,
         {},
         15,
         false,
         "encoder.mlmodelc",
         false,
         {},
         8,
         {noBatchedLine},
         {}},
        {"missing assets warn when the variable is set",
         minimal,
         {{"SONVEXAUDIO_ENABLE_SMART_SPECULATIVE", "1"}},
         15,
         false,
         "encoder.mlmodelc",
         false,
         {},
         8,
         {"warning:" + noBatchedLine},
         {}},
        {"explicitly disabled, written as set",
         everything,
         {{"SONVEXAUDIO_ENABLE_SMART_SPECULATIVE", "FALSE"}},
         14,
         false,
         "encoder_v2.mlmodelc",
         false,
         {"decoder", "joint", "decoder_joint_argmax", "joint_noencproj_batched"},
         4,
         {argmaxLine, batchedLine, kLine,
          "Smart-spec: explicitly disabled via SONVEXAUDIO_ENABLE_SMART_SPECULATIVE=FALSE"},
         {}},
        {"compute units per model, an unknown value keeps the default",
         with(minimal, {"decoder.mlmodelc", "joint.mlmodelc", "joint_noencproj_batched.mlmodelc"}),
         {{"SONVEXAUDIO_ENCODER_CU", "cpu_and_gpu"},
          {"SONVEXAUDIO_DECODER_CU", "All"},
          {"SONVEXAUDIO_JOINT_BATCHED_CU", "gpu"}},
         15,
         false,
         "encoder.mlmodelc",
         false,
         {"decoder", "joint", "joint_noencproj_batched"},
         4,
         {"SONVEXAUDIO_DECODER_CU=ALL → MLComputeUnits.2",
          "warning:Unknown value for SONVEXAUDIO_JOINT_BATCHED_CU: GPU; ignoring", batchedLine, kLine, enabledLine},
         {{"encoder.mlmodelc", MLComputeUnits::cpuAndGPU},
          {"decoder.mlmodelc", MLComputeUnits::all},
          {"joint.mlmodelc", MLComputeUnits::cpuOnly},
          {"joint_noencproj_batched.mlmodelc", MLComputeUnits::cpuOnly}}},
    };
    checkLayouts(cases);
}

// For each case this picks the chunk length and folder, scopes the environment and system version,
// and builds the manager. It captures only the load's log and model loads. It then checks the log
// sequence, the inspected models, K, state, encoder bundle, prediction options and per-bundle
// compute units.
void checkLayouts(const std::vector<LayoutCase>& cases) {
    // Never reset, so shared folder names stay distinct across both tests that call this: the
    // split cases get layout-8 and layout-9.
    static int index = 0;
    for (const LayoutCase& c : cases) {
        SCOPED_TRACE(c.name);
        // 2240 ms for the split encoder, whose pieces are built for that tier (the failure test
        // refuses them in a 1120 ms folder); 1120 ms otherwise.
        const int chunkMs = c.split ? 2240 : 1120;
        // Folders with packages are changed by the load (the compiled cache).
        const bool compiles = std::any_of(c.items.begin(), c.items.end(),
                                          [](const std::string& item) { return item.ends_with(".mlpackage"); });
        // A layout with a package gets a fresh folder, so its case sees the compile line on every
        // run. Other layouts share one folder per index.
        const fs::path folder = compiles
                                    ? MultilingualFolders::fresh("layout", chunkMs, c.items)
                                    : MultilingualFolders::shared("layout-" + std::to_string(index), chunkMs, c.items);
        ++index;
        // nullopt makes loadModels look for an encoder bundle inside the folder.
        const std::optional<fs::path> split =
            c.split ? std::optional<fs::path>(MultilingualFolders::splitPieces()) : std::nullopt;
        // The environment and system version are in place before the manager is built and stay for
        // the whole check. The log and load recorder start after construction, so they catch only
        // loadModels' records.
        const LoadingEnvironment environment(c.environment);
        const ScopedSystemVersion version(c.systemVersion);
        Manager manager(cpuOnly());
        const LogCapture log;
        const MLModelLoadRecorder loads;
        manager.loadModels(folder, split);

        // The full sequence is the loading line, the configuration line, the case's own lines,
        // warm-up and success; the first everything case expects nine lines.
        std::vector<std::string> expected{loadingLine(folder), configLine(chunkMs)};
        for (const std::string& line : c.lines) expected.push_back(line);
        expected.push_back(warmedLine);
        expected.push_back(loadedLine(chunkMs));
        std::vector<std::string> logged;
        for (const auto& record : log.records()) {
            if (record.category != category) continue;
            // Warnings carry a "warning:" prefix, so a case states the level inside the string, as
            // for the unknown SONVEXAUDIO_JOINT_BATCHED_CU value.
            logged.push_back(record.level == AppLogger::Level::warning ? "warning:" + record.message : record.message);
        }
        // The encoder's own compute-unit line comes first when it is set.
        if (c.environment.contains("SONVEXAUDIO_ENCODER_CU")) {
            // Its text depends on the value's spelling, so only its prefix is checked, at index 1
            // just after the loading line. It is then removed so the rest compares against
            // expected.
            ASSERT_GE(logged.size(), 2u);
            EXPECT_EQ(logged[1].rfind("SONVEXAUDIO_ENCODER_CU=", 0), 0u) << logged[1];
            logged.erase(logged.begin() + 1);
        }
        EXPECT_EQ(logged, expected);

        const auto view = manager.inspect();
        EXPECT_EQ(decodeModels(view), c.models);
        EXPECT_EQ(view.jointNoEncProjBatchedK, c.k);
        EXPECT_EQ(view.encoderState != nullptr, c.stateful);
        EXPECT_EQ(view.modelDirectory, folder);
        // The tokenizer, mel extractors, decoder state and cache channel are required by every
        // layout, with or without decode models.
        EXPECT_TRUE(view.tokenizer && view.hasMelExtractors && view.hState && view.cacheChannel);
        if (!c.split) {
            // Exactly one load of the chosen encoder and none of the other. In the everything
            // layout both bundles exist, and only encoder_v2.mlmodelc may be opened.
            EXPECT_EQ(loads.recordsOf(c.encoderBundle).size(), 1u);
            const std::string other =
                c.encoderBundle == "encoder.mlmodelc" ? "encoder_v2.mlmodelc" : "encoder.mlmodelc";
            EXPECT_TRUE(loads.recordsOf(other).empty());
        }
        // Options exist exactly for the models loaded (each has a fixed-shape
        // output besides its recurrent ones); the split encoder gets none.
        EXPECT_EQ(view.encoderPredictionOptions != nullptr, !c.split);
        EXPECT_EQ(view.decoderPredictionOptions != nullptr, c.models.contains("decoder"));
        EXPECT_EQ(view.jointPredictionOptions != nullptr, c.models.contains("joint"));
        EXPECT_EQ(view.decoderJointPredictionOptions != nullptr, c.models.contains("decoder_joint"));
        EXPECT_EQ(view.decoderJointArgmaxPredictionOptions != nullptr, c.models.contains("decoder_joint_argmax"));
        EXPECT_EQ(view.decoderJointNoEncProjPredictionOptions != nullptr, c.models.contains("decoder_joint_noencproj"));
        EXPECT_EQ(view.jointNoEncProjBatchedPredictionOptions != nullptr, c.models.contains("joint_noencproj_batched"));
        // Each listed bundle must have been loaded once, with the expected units; bundles not
        // listed are not checked.
        for (const auto& [bundle, units] : c.units) {
            const auto records = loads.recordsOf(bundle);
            ASSERT_EQ(records.size(), 1u) << bundle;
            EXPECT_EQ(records[0].computeUnits, units) << bundle;
        }
    }
}

// Both split cases run at 2240 ms. The encoder variable reaches all three pieces, and
// decoder_joint_noencproj and the batched joint are dropped although present. encoderBundle stays
// empty because checkLayouts skips the encoder-bundle check for split cases.
TEST(StreamingNemotronMultilingualLoading, TheSplitEncoderDropsTheModelsThatNeedTheEncoderProjection) {
    const auto minimal = MultilingualFolders::minimal();
    checkLayouts({
        {"the split encoder drops noencproj and the batched joint",
         with(minimal,
              {"decoder_joint_noencproj.mlmodelc", "decoder_joint.mlmodelc", "joint_noencproj_batched.mlmodelc"}),
         {{"SONVEXAUDIO_ENCODER_CU", "CPU_AND_NE"}},
         15,
         true,
         "",
         false,
         {"decoder_joint"},
         8,
         {"Loaded split encoder (front end + layers 0-11 + 12-23) from " + MultilingualFolders::splitPieces().string(),
          mergedLine, splitMissingLine},
         {{"encoder_frontend.mlmodelc", MLComputeUnits::cpuAndNeuralEngine},
          {"encoder_body_0_11.mlmodelc", MLComputeUnits::cpuAndNeuralEngine},
          {"encoder_body_12_23.mlmodelc", MLComputeUnits::cpuAndNeuralEngine}}},
        {"the split encoder's missing asset warns when the variable is set",
         with(minimal, {"decoder_joint.mlmodelc"}),
         {{"SONVEXAUDIO_ENABLE_SMART_SPECULATIVE", "1"}},
         15,
         true,
         "",
         false,
         {"decoder_joint"},
         8,
         {"Loaded split encoder (front end + layers 0-11 + 12-23) from " + MultilingualFolders::splitPieces().string(),
          mergedLine, "warning:" + splitMissingLine},
         {}},
    });
}

// Manager(nullptr) loads with no configuration. The reusable step inputs follow the fixture: one
// encoder frame, one 640-wide projection frame, an int32 token, and a token length already set to
// 1.
TEST(StreamingNemotronMultilingualLoading, StepBuffersAndPredictionOptionsFollowTheModels) {
    const LoadingEnvironment environment({});
    Manager manager(nullptr);
    manager.loadModels(MultilingualFolders::shared("everything", 1120, MultilingualFolders::everything()));
    const auto view = manager.inspect();
    ASSERT_TRUE(view.encoderStepBuf && view.encoderProjStepBuf && view.tokenInputBuf && view.tokenLenBuf);
    EXPECT_EQ(view.encoderStepBuf->shape(), (std::vector<std::int64_t>{1, 64, 1}));
    EXPECT_EQ(view.encoderProjStepBuf->shape(), (std::vector<std::int64_t>{1, 1, 640}));
    EXPECT_EQ(view.tokenInputBuf->dataType(), platform::ml::MLMultiArrayDataType::int32);
    EXPECT_EQ(view.tokenLenBuf->value(0), 1);
    // The recurrent outputs are never backed: the next step takes them back.
    const auto& backings = view.decoderPredictionOptions->outputBackings();
    EXPECT_TRUE(backings.contains("decoder_out"));
    EXPECT_FALSE(backings.contains("h_out") || backings.contains("c_out"));
    const auto& encoderBackings = view.encoderPredictionOptions->outputBackings();
    EXPECT_TRUE(encoderBackings.contains("encoded"));
    EXPECT_FALSE(encoderBackings.contains("cache_channel_out") || encoderBackings.contains("cache_len_out"));
}

// A loaded recogniser and what a failed load must leave as it was.
struct Settled {
    Manager::Inspection view;
    NemotronMultilingualStreamingConfig config;
    // Set to 3 before the failing load, so a load that reset the prompt would show here.
    std::int64_t promptId;
};

// A snapshot taken after the good load and again after the failing one.
Settled settle(const Manager& manager) { return {manager.inspect(), manager.config(), manager.promptId()}; }

// Model, tokenizer, state and option fields are compared by identity, so a failed load must keep
// the very objects of the earlier load, not equal replacements.
void expectUnchanged(const Manager& manager, const Settled& before) {
    const Settled after = settle(manager);
    EXPECT_EQ(after.config, before.config);
    EXPECT_EQ(after.promptId, before.promptId);
    EXPECT_EQ(after.view.modelDirectory, before.view.modelDirectory);
    EXPECT_EQ(after.view.encoder, before.view.encoder);
    EXPECT_EQ(decodeModels(after.view), decodeModels(before.view));
    EXPECT_EQ(after.view.decoder, before.view.decoder);
    EXPECT_EQ(after.view.decoderJointArgmax, before.view.decoderJointArgmax);
    EXPECT_EQ(after.view.tokenizer, before.view.tokenizer);
    EXPECT_EQ(after.view.cacheChannel, before.view.cacheChannel);
    EXPECT_EQ(after.view.hState, before.view.hState);
    EXPECT_EQ(after.view.decoderPredictionOptions, before.view.decoderPredictionOptions);
}

// Each failure starts from a manager loaded from the 560 ms everything folder with prompt 3, then
// loads a bad folder. That load must throw, keep every settled value and never log success. Cases
// with no message accept whatever error the model runtime raises.
TEST(StreamingNemotronMultilingualLoading, AFailedLoadLeavesTheRecogniserAsItWas) {
    const LoadingEnvironment environment({});
    const auto minimal = MultilingualFolders::minimal();
    const fs::path good = MultilingualFolders::shared("everything", 560, MultilingualFolders::everything());
    struct Failure {
        std::string name;
        fs::path folder;
        std::optional<fs::path> split;
        std::optional<std::string> message;  // none: the runtime's own error
    };
    const fs::path noMetadata = MultilingualFolders::fresh("no-metadata", 1120, {"tokenizer.json", "encoder.mlmodelc"});
    const fs::path noEncoder = MultilingualFolders::fresh("no-encoder", 1120, {"metadata.json", "tokenizer.json"});
    const fs::path noTokenizer =
        MultilingualFolders::fresh("no-tokenizer", 1120, {"metadata.json", "encoder.mlmodelc", "decoder.mlmodelc"});
    const fs::path damagedJoint =
        MultilingualFolders::fresh("damaged-joint", 1120, with(minimal, {"decoder.mlmodelc"}));
    // A joint bundle whose only file is text, beside a readable decoder: the runtime rejects it,
    // and nothing of this folder may stay loaded.
    fs::create_directories(damagedJoint / "joint.mlmodelc");
    testing::writeFile(damagedJoint / "joint.mlmodelc" / "model.mil", "not a model");
    const fs::path badMetadata = MultilingualFolders::fresh("bad-metadata", 1120, with(minimal, {"decoder.mlmodelc"}));
    // 4294967296 is 2^32, one past the largest 32-bit unsigned value.
    testing::writeFile(badMetadata / "metadata.json", "{\"blank_idx\": 4294967296}");
    // The tokenizer holds "<blank>" at 40; the file says 1 ("▁the").
    const fs::path otherBlank = MultilingualFolders::fresh("other-blank", 1120, minimal);
    std::string metadata = testing::readFile(otherBlank / "metadata.json");
    // 15 is the length of "blank_idx": 40, so only that key and its value are replaced. The assert
    // stops the test if the fixture's text differs.
    const std::size_t blankKey = metadata.find("\"blank_idx\": 40");
    ASSERT_NE(blankKey, std::string::npos);
    metadata.replace(blankKey, 15, "\"blank_idx\": 1");
    testing::writeFile(otherBlank / "metadata.json", metadata);
    // A 1120 ms folder paired with the split pieces, which are built for 2240 ms.
    const fs::path splitWanted = MultilingualFolders::shared("minimal", 1120, minimal);
    const std::vector<Failure> failures{
        {"no metadata", noMetadata, std::nullopt,
         "ASR processing failed: metadata.json not found at " + (noMetadata / "metadata.json").string() +
             ". The multilingual variant requires it for prompt_dictionary and lang_tag_token_ids."},
        {"a split encoder for another chunk length", splitWanted, MultilingualFolders::splitPieces(),
         "ASR processing failed: The split encoder is built for the 2240 ms tier, not 1120 ms"},
        {"no encoder", noEncoder, std::nullopt,
         "ASR processing failed: Could not find encoder.mlmodelc or encoder.mlpackage in " + noEncoder.string()},
        {"metadata past 32 bits", badMetadata, std::nullopt,
         "ASR processing failed: Invalid multilingual metadata.json format: blank_idx"},
        {"a blank the tokenizer contradicts", otherBlank, std::nullopt,
         "ASR processing failed: Invalid multilingual metadata.json format: blank_idx"},
        {"a damaged joint beside a good decoder", damagedJoint, std::nullopt, std::nullopt},
        {"no tokenizer after every model", noTokenizer, std::nullopt, std::nullopt},
    };
    for (const Failure& failure : failures) {
        SCOPED_TRACE(failure.name);
        Manager manager(nullptr);
        manager.loadModels(good);
        // Set after the good load and before settle, so before holds prompt 3.
        manager.setPromptId(3);
        const Settled before = settle(manager);
        // Started after the good load, so that load's success line does not count against the
        // failing one.
        const LogCapture log;
        try {
            manager.loadModels(failure.folder, failure.split);
            // Reached only if the bad load returns normally.
            ADD_FAILURE() << "the load succeeded";
        } catch (const std::exception& error) {
            if (failure.message) {
                EXPECT_EQ(error.what(), *failure.message);
            }
        }
        expectUnchanged(manager, before);
        EXPECT_FALSE(log.contains("Nemotron multilingual models loaded successfully", category));
    }
}

// The second folder has no argmax model and only a plain encoder. Everything the first load gave
// must go, including the argmax options and the encoder state.
TEST(StreamingNemotronMultilingualLoading, AReloadKeepsNoModelOfTheEarlierFolder) {
    const LoadingEnvironment environment({});
    Manager manager(nullptr);
    manager.loadModels(MultilingualFolders::shared("everything", 1120, MultilingualFolders::everything()));
    ASSERT_TRUE(manager.inspect().decoderJointArgmax);
    const LogCapture log;
    manager.loadModels(
        MultilingualFolders::shared("noencproj-bare", 1120,
                                    with(MultilingualFolders::minimal(),
                                         {"decoder.mlmodelc", "joint.mlmodelc", "decoder_joint_noencproj.mlmodelc"})));
    const auto view = manager.inspect();
    EXPECT_EQ(decodeModels(view), (std::set<std::string>{"decoder", "joint", "decoder_joint_noencproj"}));
    EXPECT_EQ(view.encoderState, nullptr);  // the new encoder keeps no state
    EXPECT_EQ(view.decoderJointArgmaxPredictionOptions, nullptr);
    EXPECT_TRUE(log.contains(noEncProjLine, category));
}

// Bundles and compiler folders left in a folder.
std::vector<std::string> entries(const fs::path& folder) {
    // Names only, sorted so comparisons do not depend on directory order. Any compiler or
    // temporary folder left behind shows up as an extra name.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// TMPDIR points at a scratch folder so any compile output left there is seen. The first manager
// compiles encoder.mlpackage and caches encoder.mlmodelc beside it. A second manager must then
// load that bundle from the folder without compiling again.
TEST(StreamingNemotronMultilingualLoading, APackageCompilesOnceAndIsCachedBesideIt) {
    const LoadingEnvironment environment({});
    const fs::path folder =
        MultilingualFolders::fresh("package", 1120, {"metadata.json", "tokenizer.json", "encoder.mlpackage"});
    const ScratchFolder temporary;
    const ScopedEnvironment tmp("TMPDIR", temporary.path().string());
    const std::string compileLine = "Compiling encoder.mlpackage to .mlmodelc (first run only)...";
    {
        Manager manager(nullptr);
        const LogCapture log;
        manager.loadModels(folder);
        EXPECT_TRUE(log.contains(compileLine, category));
    }
    EXPECT_EQ(entries(folder),
              (std::vector<std::string>{"encoder.mlmodelc", "encoder.mlpackage", "metadata.json", "tokenizer.json"}));
    EXPECT_TRUE(entries(temporary.path()).empty());
    Manager again(nullptr);
    const LogCapture log;
    const MLModelLoadRecorder loads;
    again.loadModels(folder);
    EXPECT_FALSE(log.contains(compileLine, category));
    ASSERT_EQ(loads.recordsOf("encoder.mlmodelc").size(), 1u);
    EXPECT_EQ(loads.recordsOf("encoder.mlmodelc")[0].url, folder / "encoder.mlmodelc");
}

// Four managers load one fresh folder holding only a package, all at once, over three rounds with
// new folders. Each load must succeed and keep an encoder. Each folder must end with exactly one
// compiled bundle and nothing left in TMPDIR.
TEST(StreamingNemotronMultilingualLoading, LoadersOfOneFolderNeverRemoveWhatAnotherReads) {
    const LoadingEnvironment environment({});
    const ScratchFolder temporary;
    const ScopedEnvironment tmp("TMPDIR", temporary.path().string());
    for (int round = 0; round < 3; ++round) {
        const fs::path folder =
            MultilingualFolders::fresh("race", 560, {"metadata.json", "tokenizer.json", "encoder.mlpackage"});
        std::vector<std::unique_ptr<Manager>> managers;
        for (int i = 0; i < 4; ++i) managers.push_back(std::make_unique<Manager>(nullptr));
        std::vector<std::exception_ptr> errors(managers.size());
        std::vector<std::thread> loaders;
        for (std::size_t i = 0; i < managers.size(); ++i)
            loaders.emplace_back([&, i] {
                try {
                    managers[i]->loadModels(folder);
                } catch (...) {
                    errors[i] = std::current_exception();
                }
            });
        for (auto& loader : loaders) loader.join();
        // A loader that did not throw leaves an empty exception_ptr, which is expected to describe
        // as "Unknown error"; a real failure prints its own text in the mismatch.
        for (const auto& error : errors) EXPECT_EQ(ASRError::describe(error), "Unknown error");
        for (const auto& manager : managers) EXPECT_TRUE(manager->inspect().encoder);
        EXPECT_EQ(entries(folder), (std::vector<std::string>{"encoder.mlmodelc", "encoder.mlpackage", "metadata.json",
                                                             "tokenizer.json"}));
        EXPECT_TRUE(entries(temporary.path()).empty());
    }
}

// Makes a folder unwritable for the object's life, also for the super-user
// (through the immutable flag); false when the system refuses both.
class UnwritableFolder {
public:
    // Drops write permission first; if access() then refuses writing, the folder counts as locked.
    // Otherwise the process ignores permissions, as a super-user does, and the immutable flag is
    // tried.
    explicit UnwritableFolder(fs::path folder) : folder_(std::move(folder)) {
        fs::permissions(folder_, fs::perms::owner_read | fs::perms::owner_exec);
        if (::access(folder_.c_str(), W_OK) != 0) {
            locked_ = true;
            return;
        }
        flags(true);
    }
    // Clears the immutable flag only if this object set it, then gives the owner full rights back
    // so the fixture folder can be removed.
    ~UnwritableFolder() {
        if (immutable_) flags(false);
        fs::permissions(folder_, fs::perms::owner_all);
    }
    bool locked() const { return locked_; }

private:
    // Reads the inode flags through the directory's descriptor and writes them back with
    // FS_IMMUTABLE_FL set or cleared. If the open or either ioctl fails, nothing changes and
    // locked_ stays false.
    void flags(bool set) {
        const int descriptor = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY);
        if (descriptor < 0) return;
        int value = 0;
        if (::ioctl(descriptor, FS_IOC_GETFLAGS, &value) == 0) {
            value = set ? (value | FS_IMMUTABLE_FL) : (value & ~FS_IMMUTABLE_FL);
            if (::ioctl(descriptor, FS_IOC_SETFLAGS, &value) == 0 && set) immutable_ = locked_ = true;
        }
        ::close(descriptor);
    }
    fs::path folder_;
    bool locked_ = false;
    bool immutable_ = false;
};

// When the package cannot be cached beside itself, the load compiles into TMPDIR, warns and still
// loads the encoder. The folder keeps only its three files, and the temporary bundle is gone
// afterwards. The test is skipped where neither permissions nor the immutable flag can lock the
// folder.
TEST(StreamingNemotronMultilingualLoading, AnUnwritableFolderLoadsItsPackageFromTheTemporaryBundle) {
    const LoadingEnvironment environment({});
    const fs::path folder =
        MultilingualFolders::fresh("read-only", 1120, {"metadata.json", "tokenizer.json", "encoder.mlpackage"});
    const ScratchFolder temporary;
    const ScopedEnvironment tmp("TMPDIR", temporary.path().string());
    const UnwritableFolder unwritable(folder);
    if (!unwritable.locked()) GTEST_SKIP() << "the folder cannot be made unwritable here";
    Manager manager(nullptr);
    const LogCapture log;
    manager.loadModels(folder);
    EXPECT_TRUE(manager.inspect().encoder);
    bool warned = false;
    // log.lines("warning") gives each line as category, " warning: ", then the message. The path
    // inside the parentheses varies, so only the start and end are matched.
    for (const std::string& line : log.lines("warning"))
        warned |= line.starts_with(std::string(category) +
                                   " warning: Could not cache compiled model next to "
                                   ".mlpackage (") &&
                  line.ends_with("); using temp path.");
    EXPECT_TRUE(warned);
    EXPECT_EQ(entries(folder), (std::vector<std::string>{"encoder.mlpackage", "metadata.json", "tokenizer.json"}));
    // The temporary bundle goes once the model is in memory.
    EXPECT_TRUE(entries(temporary.path()).empty());
}

}  // namespace
}  // namespace sonvex
