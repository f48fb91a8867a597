/*
 * Runs the offline diarization pipeline on synthetic recordings, using the models that the
 * LoadedDiarizerModelsTest base loads into `models_`. Recordings are built by splicing, mixing and
 * padding voice-like tones. Some tests drive the segmentation processor or the embedding extractor
 * directly; others go through OfflineDiarizerManager's prepare and process. FailingSource makes
 * chosen reads throw, and thread counts from /proc/self/task show whether any worker outlives a
 * failed or cancelled run. Files go either to a folder named by the process id, which TearDown
 * removes, or to a TemporaryDirectory.
 */
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/ML/Builder/GraphBuilder.hpp"
#include "Platform/System/PlatformError.hpp"
#include "SonvexAudio/Core/Audio/ArrayAudioSampleSource.hpp"
#include "SonvexAudio/Hub/ModelHub.hpp"
#include "SonvexAudio/OfflineDiarization/EmbeddingExport.hpp"
#include "SonvexAudio/OfflineDiarization/OfflineDiarizationError.hpp"
#include "SonvexAudio/OfflineDiarization/OfflineDiarizerManager.hpp"
#include "SonvexAudio/OfflineDiarization/OfflineDiarizerModels.hpp"
#include "SonvexAudio/OfflineDiarization/OfflineEmbeddingExtractor.hpp"
#include "SonvexAudio/OfflineDiarization/OfflineSegmentationProcessor.hpp"
#include "SonvexAudio/OfflineDiarization/PLDATransform.hpp"
#include "Tests/Support/DiarizerModels/DiarizerModelFixtures.hpp"
#include "Tests/Support/DiarizerModels/LoadedDiarizerModelsTest.hpp"
#include "Tests/Support/Media/MediaFixtures.hpp"

namespace sonvex {
namespace {

using korvane::test::voiceLikeTone;

// Sample rate in Hz of the spliced script recording: `2 * rate` is 2 s of silence, and `60 * rate`
// is the 960000 samples that the script must add up to.
constexpr int rate = 16000;

// Counts one entry of /proc/self/task per live thread of this process, so this only works on
// Linux. The result is a snapshot, so it is compared only after a run has returned.
std::size_t threadCount() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
    return count;
}

// Threads of the process before a run. The first thread a process starts
// can bring up a helper thread of the runtime (ThreadSanitizer's), so one is
// started and joined first to have that helper counted.
std::size_t threadBaseline() {
    std::thread([] {}).join();
    return threadCount();
}

// Appends `part` after the end of `samples`, which is how the script's turns are laid end to end.
void append(std::vector<float>& samples, const std::vector<float>& part) {
    samples.insert(samples.end(), part.begin(), part.end());
}

// Sums over the shorter length only, and the result keeps a's length. For example, an `a` of 3
// samples and a `b` of 2 give a[2] unchanged as the third sample.
std::vector<float> mix(const std::vector<float>& a, const std::vector<float>& b) {
    std::vector<float> sum(a);
    for (std::size_t i = 0; i < sum.size() && i < b.size(); ++i) sum[i] += b[i];
    return sum;
}

// A sample source whose reads fail once `shouldFail` says so.
class FailingSource final : public AudioSampleSource {
public:
    using Predicate = std::function<bool(std::int64_t offset, std::int64_t count)>;
    // Wraps an ArrayAudioSampleSource, so sampleCount always reports the real length while reads
    // can still be made to fail.
    FailingSource(std::vector<float> samples, Predicate shouldFail)
        : inner_(std::move(samples)), shouldFail_(std::move(shouldFail)) {}
    std::int64_t sampleCount() const override { return inner_.sampleCount(); }
    // The predicate sees each read's own offset and count. When it returns true, the read throws
    // before anything is copied into `destination`.
    void copySamples(float* destination, std::int64_t offset, std::int64_t count) const override {
        if (shouldFail_(offset, count)) throw std::runtime_error("read failed");
        inner_.copySamples(destination, offset, count);
    }

private:
    ArrayAudioSampleSource inner_;
    Predicate shouldFail_;
};

// Gives each test the loaded diarizer models through `models_`, plus a scratch folder path.
class WholeRecordingTests : public korvane::test::LoadedDiarizerModelsTest {
protected:
    // remove_all also runs for tests that never created the folder. A missing path is simply
    // nothing to remove.
    void TearDown() override { std::filesystem::remove_all(folder_); }

    // Putting the process id in the name keeps test processes that run side by side from sharing a
    // folder.
    const std::filesystem::path folder_ =
        std::filesystem::temp_directory_path() / ("wholerec-" + std::to_string(::getpid()));
};

// The expected offsets show that windows start every 2 s for as long as the start lies before the
// last sample. 160000 samples (10 s) give starts 0, 2, 4, 6 and 8, but none at 10. 32001 samples
// give a second start at 2 s because sample 32000 still exists. A single sample gives one window.
TEST_F(WholeRecordingTests, SegmentationWindowsCoverTheRecordingWithoutAnExtraEndWindow) {
    const OfflineSegmentationProcessor processor;
    const auto config = OfflineDiarizerConfig::defaultConfig();
    struct Case {
        std::int64_t samples;
        std::vector<double> offsets;
    };
    for (const Case& c : {Case{1, {0.0}}, Case{160000, {0.0, 2.0, 4.0, 6.0, 8.0}}, Case{32001, {0.0, 2.0}}}) {
        const ArrayAudioSampleSource source(std::vector<float>(static_cast<std::size_t>(c.samples), 0.1f));
        const auto output = processor.process(source, *models_->segmentationModel, config);
        EXPECT_EQ(output.chunkOffsets, c.offsets) << c.samples;
        EXPECT_EQ(output.numChunks, static_cast<int>(c.offsets.size()));
        // Every window yields 589 frames of weights for 3 local speakers, and each frame lasts
        // 10/589 s whatever the recording's length.
        EXPECT_EQ(output.numFrames, 589);
        EXPECT_EQ(output.speakerWeights.size(), c.offsets.size() * 589 * 3);
        EXPECT_NEAR(output.frameDuration, 10.0 / 589, 1e-12);
    }
    // An empty source is refused by the processor itself with OfflineDiarizationError.
    EXPECT_THROW((void)processor.process(ArrayAudioSampleSource({}), *models_->segmentationModel, config),
                 OfflineDiarizationError);
}

// 20 s with a 2 s hop gives 10 windows.
TEST_F(WholeRecordingTests, SegmentationHandlerThatStopsStillGetsEveryWindowInTheOutput) {
    const OfflineSegmentationProcessor processor;
    const ArrayAudioSampleSource source(voiceLikeTone(110.0, 20.0));
    int calls = 0;
    // The handler returns true on its first call only. After that single call no further chunk
    // reaches it, yet all 10 windows still appear in the output.
    const auto output = processor.process(source, *models_->segmentationModel, OfflineDiarizerConfig::defaultConfig(),
                                          [&](const SegmentationChunk&) { return ++calls == 1; });
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(output.numChunks, 10);
    // The low voice is the first local speaker, and nobody else speaks.
    int first = 0, others = 0;
    for (int f = 0; f < output.numFrames; ++f) {
        // Reads chunk 4 (the window from 8 s to 18 s). Counting weights equal to 1.0f treats them
        // as hard 0/1 assignments.
        const auto weights = output.frameWeights(4, f);
        first += weights[0] == 1.0f;
        others += weights[1] != 0.0f || weights[2] != 0.0f;
    }
    EXPECT_GT(first, output.numFrames / 2);
    EXPECT_EQ(others, 0);
    // Log-probabilities of a frame are normalised.
    double total = 0;
    // The exponentials of frame 300's log-probabilities, taken over all classes, must add up to 1.
    for (const float p : output.frameLogProbs(4, 300)) total += std::exp(double(p));
    EXPECT_NEAR(total, 1.0, 1e-4);
}

// 60 s: low voice, silence, high voice, both at once, low voice, silence,
// high voice. The two voices differ in loudness.
TEST_F(WholeRecordingTests, FileOfTwoAlternatingVoicesGivesTwoSpeakersOnTheScript) {
    // Timeline: low 0–12 s, silence 12–14, high 14–26, both 26–30, low 30–42, silence 42–45, high
    // 45–60. That is 12+2+12+4+12+3+15 = 60 s.
    constexpr double lowHz = 110.0, highHz = 165.0;
    std::vector<float> samples;
    append(samples, voiceLikeTone(lowHz, 12.0, 0.3f, 1));
    append(samples, std::vector<float>(2 * rate, 0.0f));
    append(samples, voiceLikeTone(highHz, 12.0, 0.2f, 2));
    append(samples, mix(voiceLikeTone(lowHz, 4.0, 0.3f, 3), voiceLikeTone(highHz, 4.0, 0.2f, 4)));
    append(samples, voiceLikeTone(lowHz, 12.0, 0.3f, 5));
    append(samples, std::vector<float>(3 * rate, 0.0f));
    append(samples, voiceLikeTone(highHz, 15.0, 0.2f, 6));
    ASSERT_EQ(samples.size(), std::size_t(60 * rate));
    std::filesystem::create_directories(folder_);
    // The run reads the recording from a 16-bit WAV file, so decoding the file is part of what is
    // tested.
    korvane::test::writeWav(folder_ / "script.wav", korvane::test::WavEncoding::int16, rate, {samples});

    auto config = OfflineDiarizerConfig::defaultConfig();
    config.export_.embeddingsPath = (folder_ / "embeddings.json").string();
    // Filling result.chunkEmbeddings lets the exported JSON be checked against the result itself.
    config.exposeChunkEmbeddings = true;
    OfflineDiarizerManager manager(config);
    manager.initialize(*models_);
    std::vector<std::pair<int, int>> progress;
    const auto result =
        manager.process(folder_ / "script.wav", [&](int done, int expected) { progress.emplace_back(done, expected); });

    // 60 s with a 2 s hop gives 30 windows. Progress arrives once per window, each time with 30 as
    // the expected total.
    ASSERT_EQ(progress.size(), 30u);
    EXPECT_EQ(progress.front(), std::make_pair(1, 30));
    EXPECT_EQ(progress.back(), std::make_pair(30, 30));
    ASSERT_FALSE(result.segments.empty());
    // The recording opens with the low voice, so the first segment's id names the low speaker.
    const std::string low = result.segments.front().speakerId;
    // Every turn edge lies within one segmentation frame of the script,
    // the edges inside the stretch where both speak (26 s to 30 s) too, so
    // both speakers are active through all of it.
    const double tolerance = 10.0 / 589;
    struct Turn {
        bool lowVoice;
        double start, end;
    };
    // The second and third turns overlap from 26 s to 30 s. The silences at 12–14 and 42–45 s fall
    // between turns.
    const std::vector<Turn> script{{true, 0, 12}, {false, 14, 30}, {true, 26, 42}, {false, 45, 60}};
    std::string turns;
    for (const auto& segment : result.segments)
        turns += segment.speakerId + " " + std::to_string(segment.startTimeSeconds) + ".." +
                 std::to_string(segment.endTimeSeconds) + "\n";
    // Exactly four segments are expected: one per turn, with nothing for the silences.
    ASSERT_EQ(result.segments.size(), script.size()) << turns;
    ASSERT_TRUE(result.speakerDatabase);
    EXPECT_EQ(result.speakerDatabase->size(), 2u);
    for (std::size_t i = 0; i < script.size(); ++i) {
        const auto& segment = result.segments[i];
        EXPECT_EQ(segment.speakerId == low, script[i].lowVoice) << i << "\n" << turns;
        EXPECT_NEAR(segment.startTimeSeconds, script[i].start, tolerance) << i << "\n" << turns;
        EXPECT_NEAR(segment.endTimeSeconds, script[i].end, tolerance) << i << "\n" << turns;
    }

    // The export holds every chunk embedding with the cluster the result's
    // chunk embeddings name.
    ASSERT_TRUE(result.chunkEmbeddings);
    const auto exported = readExportedEmbeddings(folder_ / "embeddings.json");
    ASSERT_EQ(exported.size(), result.chunkEmbeddings->size());
    for (std::size_t i = 0; i < exported.size(); ++i) {
        const auto& chunk = (*result.chunkEmbeddings)[i];
        // The exported cluster is zero-based, and the result's id is "S" plus cluster + 1, so
        // cluster 0 pairs with "S1".
        EXPECT_EQ("S" + std::to_string(exported[i].cluster + 1), chunk.speakerId);
        // Vectors of floats are compared for exact equality, so reading the export back must give
        // the identical values.
        EXPECT_EQ(exported[i].embedding256, chunk.embedding256);
        EXPECT_EQ(exported[i].rho128, chunk.rho128);
        EXPECT_EQ(exported[i].chunkIndex, chunk.chunkIndex);
        EXPECT_DOUBLE_EQ(exported[i].startTime, chunk.startTimeSeconds);
    }
}

TEST_F(WholeRecordingTests, PreparationEndsWithTheFirstErrorAndNoWorkerLeft) {
    // 10 s windows and a 2 s hop at 16 kHz, matching the defaults that the window offsets tested
    // above show.
    const std::int64_t window = 160000;
    const std::int64_t step = 32000;
    // 40 s gives 20 windows.
    std::vector<float> samples = voiceLikeTone(110.0, 40.0);
    struct Case {
        const char* name;
        FailingSource::Predicate fail;
    };
    // First case: 7 * 32000 + 160000 - 32000 = 352000 is where chunk 7's new hop begins. Every hop
    // read from there on fails. Second case: any whole-window read past offset 0 fails, which hits
    // only the embedding stage.
    const std::vector<Case> cases{
        // Segmentation reads one hop at a time after the first window (the
        // check of the samples before the run reads blocks of its own).
        {"source fails at chunk 7",
         [=](std::int64_t offset, std::int64_t count) { return count == step && offset >= 7 * step + window - step; }},
        // Only the embedding stage reads whole windows after the first.
        {"embedding run fails", [=](std::int64_t offset, std::int64_t count) { return count == window && offset > 0; }},
    };
    // Taken once before the loop, so each case must return to the same count.
    const std::size_t before = threadBaseline();
    for (const Case& c : cases) {
        OfflineDiarizerManager manager;
        manager.initialize(*models_);
        const auto source = std::make_shared<FailingSource>(samples, c.fail);
        try {
            (void)manager.prepare(source, 0.0);
            ADD_FAILURE() << c.name << ": no error";
        } catch (const std::runtime_error& error) {
            // The source's own runtime_error comes back unwrapped, with its original message.
            EXPECT_STREQ(error.what(), "read failed") << c.name;
        }
        // Equal to the baseline means every worker started by prepare was joined before the error
        // reached the caller.
        EXPECT_EQ(threadCount(), before) << c.name;
    }
}

TEST_F(WholeRecordingTests, CallerCancellationStopsBothWorkers) {
    auto config = OfflineDiarizerConfig::defaultConfig();
    config.segmentation.batchSize = 2;  // so that cancellation lands between batches
    OfflineDiarizerManager manager(config);
    manager.initialize(*models_);
    std::stop_source stop;
    std::atomic<int> lastChunk{0};
    const std::size_t before = threadBaseline();
    // This overload takes the samples directly, a progress callback and the caller's stop token.
    EXPECT_THROW((void)manager.prepare(
                     voiceLikeTone(110.0, 60.0),
                     [&](int done, int) {
                         lastChunk = done;
                         // Stop is requested once the third chunk is reported. prepare must then
                         // end with CancellationError.
                         if (done == 3) stop.request_stop();
                     },
                     stop.get_token()),
                 platform::CancellationError);
    // A 60 s recording has 30 chunks, so a last report below 30 shows the run stopped early.
    EXPECT_LT(lastChunk.load(), 30);
    EXPECT_EQ(threadCount(), before);
}

TEST_F(WholeRecordingTests, EmptyRecordingFailsInSegmentation) {
    OfflineDiarizerManager manager;
    manager.initialize(*models_);
    try {
        (void)manager.process(std::vector<float>{});
        ADD_FAILURE() << "no error";
    } catch (const OfflineDiarizationError& error) {
        EXPECT_EQ(error.kind(), OfflineDiarizationError::Kind::noSpeechDetected);
    }
}

TEST_F(WholeRecordingTests, AnOversizedWindowIsRefusedInBothStagesWithoutOverflow) {
    auto config = OfflineDiarizerConfig::defaultConfig();
    // 1e300 s times 16000 Hz exceeds any int64. The expected message names 9223372036854775807
    // (INT64_MAX), so the sample count is clamped before the window is refused.
    config.segmentation.windowDurationSeconds = 1e300;
    const ArrayAudioSampleSource source(voiceLikeTone(110.0, 2.0));
    const OfflineSegmentationProcessor processor;
    try {
        (void)processor.process(source, *models_->segmentationModel, config);
        ADD_FAILURE() << "segmented with a window of 1e300 s";
    } catch (const OfflineDiarizationError& error) {
        EXPECT_EQ(error.kind(), OfflineDiarizationError::Kind::processingFailed);
        EXPECT_NE(std::string(error.what()).find("does not take windows of 9223372036854775807 samples"),
                  std::string::npos)
            << error.what();
    }

    // The embedding stage, fed a chunk of its own, refuses the window too.
    const OfflineEmbeddingExtractor extractor(models_->fbankModel, models_->embeddingModel,
                                              PLDATransform(models_->pldaRhoModel, models_->pldaPsi), config);
    // A hand-built output with one 589-frame chunk where all three speakers are active on every
    // frame. This lets the extractor get as far as its own window check.
    SegmentationOutput segmentation;
    segmentation.numChunks = 1;
    segmentation.numFrames = 589;
    segmentation.numClasses = 7;
    segmentation.chunkOffsets = {0.0};
    segmentation.frameDuration = 10.0 / 589;
    segmentation.speakerWeights.assign(589 * 3, 1.0f);
    segmentation.logProbs.assign(589 * 7, 0.0f);
    segmentation.windowFrames = {589};
    segmentation.windowFrameStart = {0};
    try {
        (void)extractor.extractEmbeddings(source, segmentation);
        ADD_FAILURE() << "embedded with a window of 1e300 s";
    } catch (const OfflineDiarizationError& error) {
        EXPECT_EQ(error.kind(), OfflineDiarizationError::Kind::processingFailed);
    }
}

TEST_F(WholeRecordingTests, ASegmentationModelThatAnswersForFewerWindowsFailsTheRun) {
    // Takes batches of 0.1 s windows but always answers for one window.
    platform::ml::GraphBuilder graph;
    // The audio input takes batches of 1 to 32 windows of 1600 samples (0.1 s at 16 kHz).
    const auto audio =
        graph.addRangeInput("audio", platform::ml::MLMultiArrayDataType::float32, {1, 1, 1600},
                            {platform::ml::MLSizeRange::between(1, 32), platform::ml::MLSizeRange::between(1, 1),
                             platform::ml::MLSizeRange::between(1600, 1600)});
    // Slicing keeps only batch item 0 and averages it over the sample axis, so the output batch
    // dimension is 1 whatever the input batch holds.
    const auto level = graph.reduceMean(graph.slice(audio, {0}, {0}, {1}), {2}, true);
    // The average is added to a constant of shape [1, 8, 7] filled with -2. This gives one window
    // of 8 frames by 7 classes.
    graph.addOutput("segments", graph.add(level, graph.literal({1, 8, 7}, std::vector<float>(56, -2.0f))));
    const auto model = graph.makeModel();

    auto config = OfflineDiarizerConfig::defaultConfig();
    config.segmentation.windowDurationSeconds = 0.1;
    const OfflineSegmentationProcessor processor;
    // One window: one answer, as it should be.
    const auto single = processor.process(ArrayAudioSampleSource(std::vector<float>(320, 0.1f)), *model, config);
    EXPECT_EQ(single.numChunks, 1);
    // 0.5 s in hops of 320 samples: 25 windows in one batch, one answer.
    try {
        (void)processor.process(ArrayAudioSampleSource(std::vector<float>(8000, 0.1f)), *model, config);
        ADD_FAILURE() << "accepted one answer for 25 windows";
    } catch (const OfflineDiarizationError& error) {
        EXPECT_EQ(error.kind(), OfflineDiarizationError::Kind::processingFailed);
        EXPECT_NE(std::string(error.what()).find("Segmentation model returned 1 windows for a batch of 25"),
                  std::string::npos)
            << error.what();
    }
}

TEST_F(WholeRecordingTests, EmbeddingMasksDropOverlapFallBackToTheFullMaskOrAreSkipped) {
    // Hand-made windows of 589 frames (10/589 s each) and three local
    // speakers over one 10 s voice. A speaker needs clean weight on at least
    // a fifth of the frames (117.8); with a 3 s minimum (177 frames) less
    // clean weight than that falls back to the whole mask, overlap included.
    constexpr int frames = 589;
    struct Active {
        int speaker, first, end;
    };
    struct Expected {
        int speaker, startFrame, endFrame;
        float weight;  // sum of the used mask
    };
    struct Case {
        const char* name;
        bool excludeOverlap;
        std::vector<Active> active;
        std::vector<Expected> expected;
    };
    // First case: speaker 0 has clean frames 0–199, which is 200 frames, at least 177, so the
    // clean mask sums to 200. Speaker 1 is overlapped on all 100 of its frames and is skipped.
    // Speaker 2 has 239 clean frames. Third case: frames 100–249 give 150 clean frames, which is
    // above 117.8 but below 177, so the full 300-frame mask is used. Fifth case: only 100 clean
    // frames remain for speaker 0, so it is skipped.
    const std::vector<Case> cases{
        {"overlap frames leave the mask",
         true,
         {{0, 0, 300}, {1, 200, 300}, {2, 350, 589}},
         {{0, 0, 199, 200.0f}, {2, 350, 588, 239.0f}}},
        {"enough clean speech keeps the clean mask", true, {{0, 0, 400}, {1, 250, 400}}, {{0, 0, 249, 250.0f}}},
        {"too few clean frames for 3 s use the full mask",
         true,
         {{0, 100, 400}, {1, 250, 400}},
         {{0, 100, 399, 300.0f}}},
        {"too little speech is skipped", true, {{0, 0, 100}, {2, 200, 300}}, {}},
        {"too little clean speech is skipped, however long the mask", true, {{0, 0, 400}, {1, 0, 300}}, {}},
        {"overlap kept when not excluded",
         false,
         {{0, 0, 300}, {1, 150, 300}},
         {{0, 0, 299, 300.0f}, {1, 150, 299, 150.0f}}},
        {"a silent window yields nothing", true, {}, {}},
    };
    auto config = OfflineDiarizerConfig::defaultConfig();
    // 3 s at 58.9 frames per second is 176.7, rounded up to 177 frames.
    config.embedding.minSegmentDurationSeconds = 3.0;
    const ArrayAudioSampleSource source(voiceLikeTone(110.0, 10.0));
    for (const Case& c : cases) {
        // A new extractor is built per case, after this field is set, so each case runs with its
        // own excludeOverlap.
        config.embedding.excludeOverlap = c.excludeOverlap;
        const OfflineEmbeddingExtractor extractor(models_->fbankModel, models_->embeddingModel,
                                                  PLDATransform(models_->pldaRhoModel, models_->pldaPsi), config);
        SegmentationOutput segmentation;
        segmentation.numChunks = 1;
        segmentation.numFrames = frames;
        segmentation.numClasses = 7;
        segmentation.chunkOffsets = {0.0};
        segmentation.frameDuration = 10.0 / frames;
        segmentation.speakerWeights.assign(frames * 3, 0.0f);
        segmentation.logProbs.assign(frames * 7, 0.0f);
        segmentation.windowFrames = {frames};
        segmentation.windowFrameStart = {0};
        for (const Active& a : c.active)
            for (int f = a.first; f < a.end; ++f)
                segmentation.speakerWeights[static_cast<std::size_t>(f * 3 + a.speaker)] = 1.0f;

        const auto embeddings = extractor.extractEmbeddings(source, segmentation);
        ASSERT_EQ(embeddings.size(), c.expected.size()) << c.name;
        for (std::size_t i = 0; i < embeddings.size(); ++i) {
            const auto& got = embeddings[i];
            const auto& want = c.expected[i];
            EXPECT_EQ(got.speakerIndex, want.speaker) << c.name;
            EXPECT_EQ(got.startFrame, want.startFrame) << c.name;
            EXPECT_EQ(got.endFrame, want.endFrame) << c.name;
            ASSERT_EQ(got.frameWeights.size(), static_cast<std::size_t>(frames)) << c.name;
            float sum = 0;
            for (const float w : got.frameWeights) sum += w;
            // Exact equality is possible here because every weight is 1.0f and the sums are small
            // whole numbers.
            EXPECT_EQ(sum, want.weight) << c.name;
            EXPECT_NEAR(got.startTime, want.startFrame * 10.0 / frames, 1e-9) << c.name;
            // endFrame is inclusive, so the end time is the end of that frame: (endFrame + 1) ×
            // 10/589 s.
            EXPECT_NEAR(got.endTime, (want.endFrame + 1) * 10.0 / frames, 1e-9) << c.name;
            EXPECT_EQ(got.embedding256.size(), 256u) << c.name;
            EXPECT_EQ(got.rho128.size(), 128u) << c.name;
        }
    }
}

TEST_F(WholeRecordingTests, AFileRunRemovesItsTemporaryConversionWhetherItSucceedsOrFails) {
    // The temporary conversion goes to $TMPDIR; a folder of the test's own
    // shows what is left behind.
    korvane::test::TemporaryDirectory scratch;
    const auto temporary = scratch / "tmp";
    std::filesystem::create_directories(temporary);
    // The earlier TMPDIR value is kept so it can be put back, or unset again, after the cases have
    // run.
    const char* previous = std::getenv("TMPDIR");
    const std::optional<std::string> saved = previous ? std::optional<std::string>(previous) : std::nullopt;
    ::setenv("TMPDIR", temporary.c_str(), 1);

    // 22.05 kHz, so the file is converted rather than mapped in place.
    std::vector<float> voices = voiceLikeTone(110.0, 6.0, 0.3f, 1, 22050);
    append(voices, voiceLikeTone(165.0, 6.0, 0.3f, 2, 22050));
    const auto file = scratch / "meeting.wav";
    korvane::test::writeWav(file, korvane::test::WavEncoding::int16, 22050, {voices});

    struct Case {
        const char* name;
        std::optional<std::filesystem::path> exportPath;
        bool cancelled;
        bool fails;
    };
    // The export path points into a folder that does not exist, so the run fails after
    // preparation. Cancellation is requested before the run begins.
    const Case cases[] = {
        {"succeeds", std::nullopt, false, false},
        {"fails in clustering", scratch / "missing" / "embeddings.json", false, true},
        {"cancelled in preparation", std::nullopt, true, true},
    };
    for (const Case& c : cases) {
        auto config = OfflineDiarizerConfig::defaultConfig();
        config.export_.embeddingsPath =
            c.exportPath ? std::optional<std::string>(c.exportPath->string()) : std::nullopt;
        OfflineDiarizerManager manager(config);
        manager.initialize(*models_);
        std::stop_source stop;
        // Stopping before process starts means no progress is ever reported, so `converted` stays
        // false only in this case.
        if (c.cancelled) stop.request_stop();
        bool failed = false;
        bool converted = false;
        try {
            (void)manager.process(
                file, [&](int, int) { converted = converted || !std::filesystem::is_empty(temporary); },
                stop.get_token());
        } catch (const std::exception&) {
            failed = true;
        }
        EXPECT_EQ(failed, c.fails) << c.name;
        EXPECT_EQ(converted, !c.cancelled) << c.name << ": no conversion seen while the run went on";
        // Whether the run succeeded, failed or was cancelled, the redirected temporary folder must
        // be empty once process returns.
        EXPECT_TRUE(std::filesystem::is_empty(temporary)) << c.name;
    }
    if (saved) {
        ::setenv("TMPDIR", saved->c_str(), 1);
    } else {
        ::unsetenv("TMPDIR");
    }
}

}  // namespace
}  // namespace sonvex
