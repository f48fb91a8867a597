// The whole-recording Sortformer diarizer on the project's own tiny model:
// window plans, the speaker permutation between windows, a long recording
// whose windows hear the voices in another order, contract breaches of the
// model, and loading through the hub with its recovery.

#include "Platform/System/PlatformError.hpp"
#include "SonvexAudio/Hub/ModelHub.hpp"
#include "SonvexAudio/NeuralDiarization/OfflineSortformerDiarizer.hpp"
#include "SonvexAudio/NeuralDiarization/SortformerError.hpp"
#include "SortformerTestSupport.hpp"
#include "Tests/Support/HubNetwork/NetworkTestSupport.hpp"
#include "Tests/Support/Media/MediaFixtures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <stop_token>
#include <vector>

namespace sonvex {
namespace {

namespace fs = std::filesystem;
using Diarizer = OfflineSortformerDiarizer;
using Window = OfflineSortformerDiarizer::Window;
using sortformer_test::recording;
// All models in this file run on the CPU only.
constexpr auto cpu = platform::ml::MLComputeUnits::cpuOnly;
const std::string offlineBundle = "v3/fp16/SortformerOffline_v2.1.mlmodelc";

// The offline bundle's path inside the built Sortformer repository.
fs::path builtOfflineModel() { return sortformer_test::builtRepository() / offlineBundle; }

// Loaded once on first use and shared by every test that initializes a diarizer from it.
const OfflineSortformerModels& builtModels() {
    static const OfflineSortformerModels models =
        OfflineSortformerModels::load(OfflineSortformerConfig::offlineV2_1(), builtOfflineModel(), cpu);
    return models;
}

// 60 s in which the second window (from 22.72 s) and the third (from
// 45.44 s) hear the high voice first, so the model puts it in slot 0 there.
const sortformer_test::Turns& longConversation() {
    static const sortformer_test::Turns turns = {
        {1.0, 5.0, true, false},   {6.0, 10.0, false, true},  {11.0, 15.0, true, false}, {16.0, 20.0, false, true},
        {23.5, 27.0, false, true}, {28.0, 31.0, true, false}, {32.0, 36.0, false, true}, {37.0, 41.0, true, false},
        {42.0, 45.0, false, true}, {46.0, 50.0, false, true}, {51.0, 55.0, true, false}, {56.0, 59.0, false, true},
    };
    return turns;
}

// Fails the test if the operation returns. Checks both the kind and the exact message of a
// SortformerError; other exception types propagate.
template <class Operation>
void expectInferenceFailed(Operation&& operation, const std::string& message) {
    try {
        operation();
        ADD_FAILURE() << "ran";
    } catch (const SortformerError& error) {
        EXPECT_EQ(error.kind(), SortformerError::Kind::inferenceFailed);
        EXPECT_EQ(error.what(), message);
    }
}

TEST(OfflineSortformerDiarizer, PlansOverlappingWindows) {
    // Windows are 3072 mel frames with a stride of 3072 - 800 = 2272, so 6000 frames give starts
    // 0, 2272 and 4544, with a last window of 6000 - 4544 = 1456. Output frames are mel frames / 8
    // rounded up: 750, with an overlap of 800 / 8 = 100.
    const auto plan = Diarizer::planWindows(6000, OfflineSortformerConfig::offlineV2_1());
    EXPECT_EQ(plan.windows, (std::vector<Window>{{0, 3072}, {2272, 3072}, {4544, 1456}}));
    EXPECT_EQ(plan.outputFrames, 750);
    EXPECT_EQ(plan.overlapFrames, 100);

    // 3072 frames fill the first window exactly, yet a second window of the last 800 frames is
    // still planned; 3071 fit in one.
    EXPECT_EQ(Diarizer::planWindows(3072, OfflineSortformerConfig::offlineV2_1()).windows,
              (std::vector<Window>{{0, 3072}, {2272, 800}}));
    EXPECT_EQ(Diarizer::planWindows(3071, OfflineSortformerConfig::offlineV2_1()).windows,
              (std::vector<Window>{{0, 3071}}));
    // 17 mel frames round up to 3 output frames.
    EXPECT_EQ(Diarizer::planWindows(17, OfflineSortformerConfig::offlineV2_1()).outputFrames, 3);
    EXPECT_TRUE(Diarizer::planWindows(0, OfflineSortformerConfig::offlineV2_1()).windows.empty());

    struct Row {
        std::int64_t overlap;
        std::int64_t aligned;
        std::int64_t secondStart;
    };
    // The overlap is given in output frames. Zero or negative means no overlap, so the second
    // window starts at 3072. Anything from 384 (a whole window, 3072 / 8) upward is cut to 383,
    // which leaves a stride of 3072 - 383 × 8 = 8.
    for (const auto& row : std::vector<Row>{{0, 0, 3072}, {-5, 0, 3072}, {384, 383, 8}, {1000, 383, 8}}) {
        SCOPED_TRACE(row.overlap);
        const auto plan = Diarizer::planWindows(
            6000, OfflineSortformerConfig(OfflineSortformerConfig::ModelPrecision::fp16, row.overlap));
        EXPECT_EQ(plan.overlapFrames, row.aligned);
        ASSERT_GE(plan.windows.size(), 2u);
        EXPECT_EQ(plan.windows[1].start, row.secondStart);
    }
}

TEST(OfflineSortformerDiarizer, PermutationFollowsTheOverlap) {
    // Two voices, the current window's columns swapped.
    const std::vector<float> previous = {0.9f, 0.1f, 0.8f, 0.0f, 0.1f, 0.9f};
    const std::vector<float> swapped = {0.1f, 0.9f, 0.0f, 0.8f, 0.9f, 0.1f};
    // Arguments are frames then speakers, row-major. Entry k names the previous window's column
    // that matches current column k, so a swap gives {1, 0}.
    EXPECT_EQ(Diarizer::bestSpeakerPermutation(previous, swapped, 3, 2), (std::vector<std::int64_t>{1, 0}));
    EXPECT_EQ(Diarizer::bestSpeakerPermutation(previous, previous, 3, 2), (std::vector<std::int64_t>{0, 1}));

    // Three voices rotated: current column k is previous column (k + 1) mod 3.
    const std::vector<float> oneHot = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    const std::vector<float> rotated = {0, 0, 1, 1, 0, 0, 0, 1, 0};
    // Current column 0 is previous column 1, column 1 is column 2, and column 2 is column 0.
    EXPECT_EQ(Diarizer::bestSpeakerPermutation(oneHot, rotated, 3, 3), (std::vector<std::int64_t>{1, 2, 0}));

    const std::vector<std::int64_t> identity = {0, 1, 2, 3};
    const std::vector<float> silent(16, 0.0f);
    const std::vector<float> busy(16, 0.5f);
    EXPECT_EQ(Diarizer::bestSpeakerPermutation(silent, busy, 4, 4), identity);  // every sum ties
    EXPECT_EQ(Diarizer::bestSpeakerPermutation(busy, busy, 4, 4), identity);
    // Zero frames, a current array of the wrong size (15 instead of 16) and all-equal sums each
    // leave the identity; zero speakers give an empty permutation.
    EXPECT_EQ(Diarizer::bestSpeakerPermutation(busy, busy, 0, 4), identity);
    EXPECT_EQ(Diarizer::bestSpeakerPermutation(busy, std::vector<float>(15, 0.5f), 4, 4), identity);
    EXPECT_TRUE(Diarizer::bestSpeakerPermutation(busy, busy, 4, 0).empty());
}

TEST(OfflineSortformerDiarizer, KeepsEachVoiceInOneSlotAcrossWindows) {
    testing::LogCapture log;
    Diarizer diarizer;
    EXPECT_FALSE(diarizer.isAvailable());
    diarizer.initialize(builtModels());
    EXPECT_TRUE(diarizer.isAvailable());
    // 60 s at 16 kHz give 6001 mel frames, so three windows are planned; in the second and third
    // the voices are heard in the other order.
    const auto timeline = diarizer.processComplete(recording(60.0, longConversation()));
    sortformer_test::expectTurns(*timeline, longConversation());
    EXPECT_EQ(timeline->numFinalizedFrames(), 751);  // 6001 mel frames
    EXPECT_EQ(timeline->numTentativeFrames(), 0);
    EXPECT_EQ(log.messages("OfflineSortformerDiarizer"),
              std::vector<std::string>{"Offline diarization: 3 window(s), 751 frames"});
    // Each run builds a new timeline.
    EXPECT_NE(diarizer.processComplete(recording(2.0, {})), timeline);
}

TEST(OfflineSortformerDiarizer, ShortAndEmptyRecordings) {
    testing::LogCapture log;
    Diarizer diarizer;
    diarizer.initialize(builtModels());
    // 3072 mel frames: a second window of the last 800 frames is averaged in.
    auto audio = recording(31.0, {{1.0, 29.0, true, false}});
    // 491360 samples give 3072 mel frames, by the count that turns 960000 samples into 6001
    // (samples / 160 + 1).
    audio.resize(491360);
    const auto oneWindow = diarizer.processComplete(audio);
    // 3072 / 8 = 384 output frames.
    EXPECT_EQ(oneWindow->numFinalizedFrames(), 384);
    ASSERT_EQ(oneWindow->speakers().size(), 1u);
    EXPECT_EQ(oneWindow->speakers().begin()->second->finalizedSegmentCount(), 1);
    EXPECT_EQ(log.messages("OfflineSortformerDiarizer").back(), "Offline diarization: 2 window(s), 384 frames");

    // An empty recording still returns a timeline configured with the model's 4 slots and 0.08 s
    // frames.
    const auto empty = diarizer.processComplete(std::vector<float>{});
    EXPECT_EQ(empty->numFrames(), 0);
    EXPECT_FALSE(empty->hasSegments());
    EXPECT_EQ(empty->config().numSpeakers, 4);
    EXPECT_EQ(empty->config().frameDurationSeconds, 0.08f);
}

TEST(OfflineSortformerDiarizer, ACallersTimelineGetsTheModelsSlots) {
    // The caller asks for 2 speakers but gets the model's 4 slots, while its onset and offset
    // thresholds are kept.
    Diarizer diarizer(OfflineSortformerConfig::offlineV2_1(), DiarizerTimelineConfig(2, 0.08f, 0.6f, 0.4f));
    EXPECT_EQ(diarizer.timelineConfig().numSpeakers, 4);
    EXPECT_EQ(diarizer.timelineConfig().onsetThreshold, 0.6f);
    EXPECT_EQ(diarizer.timelineConfig().offsetThreshold, 0.4f);
    diarizer.initialize(builtModels());
    const auto timeline =
        diarizer.processComplete(recording(12.0, {{1.0, 5.0, true, false}, {6.0, 11.0, false, true}}));
    // 12 s give 1201 mel frames, and 1201 / 8 rounded up is 151.
    EXPECT_EQ(timeline->numFinalizedFrames(), 151);
    sortformer_test::expectTurns(*timeline, {{1.0, 5.0, true, false}, {6.0, 11.0, false, true}});
}

TEST(OfflineSortformerDiarizer, RefusesMissingModelsAndShortOutputs) {
    // processComplete before any initialize throws notInitialized rather than running.
    Diarizer bare;
    try {
        bare.processComplete(std::vector<float>(16000, 0.0f));
        ADD_FAILURE() << "ran";
    } catch (const SortformerError& error) {
        EXPECT_EQ(error.kind(), SortformerError::Kind::notInitialized);
    }

    sortformer_test::VariantFolder variants;
    const auto audio = recording(10.0, {{1.0, 5.0, true, false}});
    Diarizer shortOutput;
    // The variant emits 100 prediction frames, 400 values. The 10 s recording needs 126 frames
    // (1001 / 8 rounded up) × 4 = 504.
    shortOutput.initialize(variants.writeOffline({.predictionFrames = 100}), cpu);
    // 1001 mel frames: 126 valid output frames of 4 values.
    expectInferenceFailed([&] { shortOutput.processComplete(audio); },
                          "Inference failed: speaker_preds holds 400 values, expected 504");
    Diarizer noOutput;
    noOutput.initialize(variants.writeOffline({.withoutPredictions = true}), cpu);
    expectInferenceFailed([&] { noOutput.processComplete(audio); }, "Inference failed: Missing speaker_preds");
}

TEST(OfflineSortformerDiarizer, AFileAndAnotherRateGiveTheVoices) {
    Diarizer diarizer;
    diarizer.initialize(builtModels());
    const sortformer_test::Turns turns = {{1.0, 5.0, true, false}, {6.0, 11.0, false, true}};
    const auto audio = recording(12.0, turns);
    korvane::test::TemporaryDirectory folder;
    korvane::test::writeWav(folder / "turns.wav", korvane::test::WavEncoding::float32, 16000, {audio});
    // A float32 WAV of the same audio must give identical finalized predictions. A missing file
    // throws.
    const auto fromFile = diarizer.processComplete(folder / "turns.wav");
    EXPECT_EQ(fromFile->finalizedPredictions(), diarizer.processComplete(audio)->finalizedPredictions());
    EXPECT_ANY_THROW(diarizer.processComplete(folder / "missing.wav"));

    const auto at48k = korvane::test::twoVoiceScript(12.0, turns, 48000);
    // 48 kHz audio with its rate passed in must still show both turns.
    sortformer_test::expectTurns(*diarizer.processComplete(at48k, 48000.0), turns);
}

class OfflineSortformerHubTest : public testing::NetworkTest {
protected:
    // Serves the whole built repository at the registry's effective repo and expected revision.
    OfflineSortformerHubTest() {
        served.addFolder(sortformer_test::builtRepository(), "");
        served.publish();
    }

    // Counts the requests whose path contains `path` as a substring.
    std::size_t requestsFor(const std::string& path) const {
        std::size_t count = 0;
        for (const auto& request : server.requests()) {
            if (request.path.find(path) != std::string::npos) ++count;
        }
        return count;
    }
    // A bundle whose weights pass the structure check but fail the load.
    fs::path damage() {
        // Only weight.bin is overwritten; the path is returned so tests can read it back.
        const auto weights = root / "sortformer" / offlineBundle / "weights" / "weight.bin";
        testing::writeFile(weights, "damaged");
        return weights;
    }
    // Index of the first DownloadUtils message that begins with `prefix`.
    std::ptrdiff_t position(const std::string& prefix) const {
        const auto messages = log.messages();
        const auto it = std::find_if(messages.begin(), messages.end(),
                                     [&](const std::string& message) { return message.rfind(prefix, 0) == 0; });
        // Returns -1 when no message has the prefix, so ordering checks can compare indices.
        return it == messages.end() ? -1 : it - messages.begin();
    }

    testing::ScopedHttpRepositoryDownloader network;
    testing::ServedRepository served{server, ModelRegistry::effectiveRepo(remotePath(Repo::sortformer)),
                                     ModelHub::expectedRevision(Repo::sortformer)};
    fs::path root = scratch / "Models";
    const OfflineSortformerConfig& config = OfflineSortformerConfig::offlineV2_1();
};

TEST_F(OfflineSortformerHubTest, FetchesOnlyItsBundleAndRecoversFromADamagedOne) {
    // The first load downloads only the offline bundle; the streaming bundle beside it in the
    // repository is never fetched.
    auto models = OfflineSortformerModels::loadFromHuggingFace(config, root, cpu);
    EXPECT_TRUE(fs::exists(root / "sortformer" / offlineBundle / "coremldata.bin"));
    EXPECT_FALSE(fs::exists(root / "sortformer" / "v3/fp16/Sortformer_v2.1.mlmodelc"));
    EXPECT_TRUE(
        log.contains("Downloading offline Sortformer model: " + offlineBundle + "...", "OfflineSortformerModels"));
    const auto weights = "SortformerOffline_v2.1.mlmodelc/weights/weight.bin";
    EXPECT_EQ(requestsFor(weights), 1u);

    // After damage, the next load fails once, deletes the bundle and downloads it again. That
    // makes the second weights request, and the failure is logged before the deletion.
    damage();
    models = OfflineSortformerModels::loadFromHuggingFace(config, root, cpu);
    EXPECT_EQ(requestsFor(weights), 2u);
    const auto failed = position("First load failed: ");
    const auto deleting = position("Deleting " + offlineBundle + " and re-downloading\u2026");
    ASSERT_GE(failed, 0);
    EXPECT_GT(deleting, failed);
    Diarizer diarizer;
    diarizer.initialize(models);
    const sortformer_test::Turns turns = {{1.0, 4.0, false, true}, {5.0, 9.0, true, false}};
    // The high voice first: slot 0 within a single window.
    const auto timeline = diarizer.processComplete(recording(10.0, turns));
    const auto found = sortformer_test::turnsBySlot(*timeline);
    ASSERT_EQ(found.at(0).size(), 1u);
    // The recovered bundle must still diarize: the first voice heard starts within 0.161 s of 1.0
    // s.
    EXPECT_NEAR(found.at(0).front().first, 1.0f, 0.161f);
}

TEST_F(OfflineSortformerHubTest, OfflineModeAndCancellationKeepTheCache) {
    OfflineSortformerModels::loadFromHuggingFace(config, root, cpu);
    // The cache is loaded once, then its weights are damaged, so later loads must fail to load.
    const auto weights = damage();
    {
        testing::ScopedOfflineMode offline(true);
        // In offline mode the failing load throws instead of re-downloading, and the damaged
        // weights stay on disk.
        EXPECT_ANY_THROW(OfflineSortformerModels::loadFromHuggingFace(config, root, cpu));
    }
    EXPECT_GE(position("Offline mode: load failed and re-download blocked. "), 0);
    EXPECT_EQ(testing::readFile(weights), "damaged");

    const auto before = server.requests().size();
    std::stop_source stop;
    // With stop already requested, the load throws CancellationError before sending any request or
    // deleting the bundle.
    stop.request_stop();
    EXPECT_THROW(OfflineSortformerModels::loadFromHuggingFace(config, root, cpu, {}, stop.get_token()),
                 platform::CancellationError);
    EXPECT_EQ(testing::readFile(weights), "damaged");
    EXPECT_EQ(server.requests().size(), before);
    EXPECT_EQ(position("Deleting "), -1);
}

TEST_F(OfflineSortformerHubTest, ASecondFailureIsDiagnosed) {
    // The server itself now serves damaged weights, so the download after deletion fails too; the
    // diagnosis must be logged after the deletion message.
    served.addFile("v3/fp16/SortformerOffline_v2.1.mlmodelc/weights/weight.bin", "damaged");
    served.publish();
    EXPECT_ANY_THROW(OfflineSortformerModels::loadFromHuggingFace(config, root, cpu));
    const auto deleting = position("Deleting " + offlineBundle + " and re-downloading\u2026");
    const auto diagnosis = position("Load still failing");
    ASSERT_GE(deleting, 0);
    EXPECT_GT(diagnosis, deleting);
}

}  // namespace
}  // namespace sonvex
