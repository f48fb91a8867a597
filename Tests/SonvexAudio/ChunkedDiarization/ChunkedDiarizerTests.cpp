/*
 * Tests the chunked speaker diarizer end to end against tiny scripted models, where each sample's
 * nearest whole number picks a frame's speaker class and its offset of +0.2 or -0.2 picks the
 * voice. The suite fixture writes the model bundles once into a scratch folder, and each test
 * builds its own manager through `ready` or its own models through `models`. The tests check
 * global speaker ids across chunks, calls and recordings, and the refusal of bad audio and bad
 * chunk plans before anything runs. They also cover lifecycle errors, malformed model outputs, and
 * the embedding extractor's repeat, gating and mask-length rules. Errors are checked through
 * `errorOf`, which turns a thrown DiarizerError into a value.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "Platform/ML/MLModel.hpp"
#include "SonvexAudio/ChunkedDiarization/DiarizerError.hpp"
#include "SonvexAudio/ChunkedDiarization/DiarizerManager.hpp"
#include "SonvexAudio/ChunkedDiarization/SpeakerUtilities.hpp"
#include "Tests/SonvexAudio/ChunkedDiarization/ChunkedModelFixtures.hpp"
#include "Tests/Support/ML/ModelFixtures.hpp"

namespace sonvex {
namespace {

using namespace testing;

// Voice A: class 1 (local speaker 0) or 2 (local 1) with offset +0.2; voice
// B: offset -0.2. Overlap: class 4, both locals 0 and 1.
constexpr float aAsLocal0 = 1.2f, aAsLocal1 = 2.2f, bAsLocal0 = 0.8f, bAsLocal1 = 1.8f, both = 4.0f;

// Thirty seconds split into three 10-second chunks; chunk 2 puts B in local slot 0 and A in slot
// 1, so ids must follow the embedding and not the slot.
const std::vector<ScriptedTurn> twoVoices{
    {0.5, 3.5, aAsLocal0},   {4.0, 7.0, bAsLocal1},   {7.5, 9.5, aAsLocal0},    // chunk 0
    {10.5, 13.0, bAsLocal1}, {14.0, 18.0, aAsLocal0}, {18.0, 19.5, both},       // chunk 1, overlap at the end
    {20.5, 23.0, bAsLocal0}, {24.0, 27.5, aAsLocal1}, {28.0, 29.5, bAsLocal0},  // chunk 2, local slots swapped
};

// The five bundles are built once per suite, and every manager and extractor in the tests loads
// from them.
class ChunkedDiarizerTest : public ::testing::Test {
protected:
    // Besides the good pair, three malformed bundles are written: one lacks a "segments" output,
    // one has rank-1 segments, and one has a 128-wide embedding. They are used only by
    // LifecycleAndMalformedModels.
    static void SetUpTestSuite() {
        folder = new platform::ml::testing::ScratchFolder();
        writeSegmentation(*folder / "pyannote_segmentation.mlmodelc");
        writeEmbedding(*folder / "wespeaker_v2.mlmodelc");
        writeSegmentation(*folder / "no_segments.mlmodelc", SegmentationVariant::noSegments);
        writeSegmentation(*folder / "flat_segments.mlmodelc", SegmentationVariant::flatSegments);
        writeEmbedding(*folder / "short_embedding.mlmodelc", EmbeddingVariant::short128);
    }
    static void TearDownTestSuite() { delete folder; }

    // Defaults to the well-formed pair; a test passes a bundle name to swap in one malformed
    // model.
    static DiarizerModels models(const std::string& segmentation = "pyannote_segmentation.mlmodelc",
                                 const std::string& embedding = "wespeaker_v2.mlmodelc") {
        return DiarizerModels::load(*folder / segmentation, *folder / embedding);
    }
    static std::unique_ptr<DiarizerManager> ready(DiarizerConfig config = DiarizerConfig::defaultConfig()) {
        auto manager = std::make_unique<DiarizerManager>(config);
        manager->initialize(models());
        return manager;
    }
    // Exceptions other than DiarizerError are not caught and fail the test. If the body returns
    // normally, a non-fatal failure is recorded and the test goes on.
    static DiarizerError errorOf(const std::function<void()>& body) {
        try {
            body();
        } catch (const DiarizerError& error) {
            return error;
        }
        ADD_FAILURE() << "no DiarizerError";
        return DiarizerError::notInitialized();
    }

    // Owned raw pointer shared by every test in the suite; it is valid only between SetUpTestSuite
    // and TearDownTestSuite.
    static inline platform::ml::testing::ScratchFolder* folder = nullptr;
};

TEST_F(ChunkedDiarizerTest, TwoVoicesGetTwoGlobalIdsWithScriptedEdges) {
    auto manager = ready();
    const auto audio = scriptedAudio(30, twoVoices);
    const auto result = manager->performCompleteDiarization(audio);

    struct Expected {
        const char* id;
        double from, to;
    };
    // Voice A is speaker 1, voice B speaker 2, whatever local slot they take.
    // A's turn runs on through the overlap; B's overlapped stretch stands alone.
    const std::vector<Expected> expected{{"1", 0.5, 3.5}, {"2", 4.0, 7.0},   {"1", 7.5, 9.5},
                                         {"2", 10.5, 13}, {"1", 14.0, 19.5}, {"2", 18.0, 19.5},
                                         {"2", 20.5, 23}, {"1", 24.0, 27.5}, {"2", 28.0, 29.5}};
    // ASSERT rather than EXPECT, so the indexing below never runs past either list.
    ASSERT_EQ(result.segments.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto& segment = result.segments[i];
        EXPECT_EQ(segment.speakerId, expected[i].id) << i;
        // Edges land on frame boundaries, so a tolerance of one frame step absorbs the rounding of
        // scripted seconds to frames.
        EXPECT_NEAR(segment.startTimeSeconds, expected[i].from, DiarizerManager::frameStep) << i;
        EXPECT_NEAR(segment.endTimeSeconds, expected[i].to, DiarizerManager::frameStep) << i;
    }
    EXPECT_EQ(manager->speakerManager().speakerIds(), (std::vector<std::string>{"1", "2"}));
    // The default config turns off the database, timing and chunk-embedding extras, unlike the
    // debug config used in ChunkEmbeddingsGiveOneCleanEmbeddingPerVoice.
    EXPECT_FALSE(result.speakerDatabase);
    EXPECT_FALSE(result.timings);
    EXPECT_FALSE(result.chunkEmbeddings);
}

// The manager keeps its speaker database between calls, so chunk-sized calls must match one whole
// call, and a later recording must map onto the ids already made.
TEST_F(ChunkedDiarizerTest, ThreeCallsEqualOneAndASecondRecordingReusesTheIds) {
    auto whole = ready();
    const auto audio = scriptedAudio(30, twoVoices);
    const auto once = whole->performCompleteDiarization(audio);

    auto pieces = ready();
    std::vector<TimedSpeakerSegment> joined;
    for (int i = 0; i < 3; ++i) {
        const auto part = pieces->performCompleteDiarization(
            std::span<const float>(audio).subspan(static_cast<std::size_t>(i) * 160000, 160000), 16000, 10.0 * i);
        joined.insert(joined.end(), part.segments.begin(), part.segments.end());
    }
    ASSERT_EQ(joined.size(), once.segments.size());
    for (std::size_t i = 0; i < joined.size(); ++i) {
        EXPECT_EQ(joined[i].speakerId, once.segments[i].speakerId);
        EXPECT_FLOAT_EQ(joined[i].startTimeSeconds, once.segments[i].startTimeSeconds);
        EXPECT_FLOAT_EQ(joined[i].endTimeSeconds, once.segments[i].endTimeSeconds);
        EXPECT_FLOAT_EQ(joined[i].qualityScore, once.segments[i].qualityScore);
    }

    // The second recording has the voices in reverse order and in swapped slots: B comes first, as
    // local 0.
    const auto second = scriptedAudio(10, {{1, 4, bAsLocal0}, {5, 9, aAsLocal1}});
    const auto again = whole->performCompleteDiarization(second, 16000, 30);
    ASSERT_EQ(again.segments.size(), 2u);
    EXPECT_EQ(again.segments[0].speakerId, "2");
    // 31 = the call's offset of 30 s plus the turn's start at 1 s.
    EXPECT_NEAR(again.segments[0].startTimeSeconds, 31, DiarizerManager::frameStep);
    EXPECT_EQ(again.segments[1].speakerId, "1");
    EXPECT_EQ(whole->speakerManager().speakerCount(), 2u);
}

// A NaN, an infinity or a sample near the float range is refused before
// anything runs: the speaker database a later recording matches against is
// untouched.
TEST_F(ChunkedDiarizerTest, AudioThatIsNoSoundIsRefusedAndTheSpeakersStay) {
    auto manager = ready();
    const auto audio = scriptedAudio(10, {{1, 4, bAsLocal0}, {5, 9, aAsLocal1}});
    const auto first = manager->performCompleteDiarization(audio);
    const auto speakers = manager->speakerManager().speakerIds();
    for (const float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), 1e30f}) {
        auto poisoned = audio;
        // Index 80000 is 5.0 s, the first sample of the A turn; the same position is used for each
        // bad value.
        poisoned[poisoned.size() / 2] = bad;
        EXPECT_EQ(errorOf([&] { manager->performCompleteDiarization(poisoned); }).kind(),
                  DiarizerError::Kind::invalidAudioData);
        EXPECT_EQ(errorOf([&] { manager->extractSpeakerEmbedding(poisoned); }).kind(),
                  DiarizerError::Kind::invalidAudioData);
    }
    EXPECT_EQ(manager->speakerManager().speakerIds(), speakers);
    // Later offset, same audio: if a refused call had added or changed a speaker, the ids here
    // would differ from the first run.
    const auto again = manager->performCompleteDiarization(audio, 16000, 10);
    ASSERT_EQ(again.segments.size(), first.segments.size());
    for (std::size_t i = 0; i < again.segments.size(); ++i)
        EXPECT_EQ(again.segments[i].speakerId, first.segments[i].speakerId);
}

TEST_F(ChunkedDiarizerTest, ChunkEmbeddingsGiveOneCleanEmbeddingPerVoice) {
    DiarizerConfig config;
    config.exposeChunkEmbeddings = true;
    config.debugMode = true;
    auto manager = ready(config);
    const auto result = manager->performCompleteDiarization(scriptedAudio(30, twoVoices));
    ASSERT_TRUE(result.chunkEmbeddings);
    // Three chunks with two local voices each give 6 entries; the scripted embedding model fills
    // only the 256-wide vector.
    EXPECT_EQ(result.chunkEmbeddings->size(), 6u);
    for (const auto& chunk : *result.chunkEmbeddings) EXPECT_TRUE(chunk.rho128.empty());
    ASSERT_TRUE(result.speakerDatabase);
    EXPECT_EQ(result.speakerDatabase->size(), 2u);
    ASSERT_TRUE(result.timings);

    const auto clean = SpeakerUtilities::cleanEmbeddingsBySpeaker(result, 1, 3, 0.3f, 0.5, 2);
    ASSERT_EQ(clean.size(), 2u);
    // With fixture embeddings of (+0.2, 0.2) and (-0.2, 0.2), each chunk's own speaker lies at
    // cosine distance 0 and the other at 1, so the strict order holds for every chunk.
    for (const auto& chunk : *result.chunkEmbeddings) {
        const auto& other = clean.at(chunk.speakerId == "1" ? "2" : "1");
        EXPECT_LT(SpeakerUtilities::cosineDistance(clean.at(chunk.speakerId), chunk.embedding256),
                  SpeakerUtilities::cosineDistance(other, chunk.embedding256));
    }
}

// A voice heard in exactly the minimum count of active frames is embedded
// but gets no id, so no segment; one frame more and it is a speaker. The
// speech-length rule lets both through, so only the activity gate decides.
TEST_F(ChunkedDiarizerTest, AVoiceNeedsMoreThanTheMinimumActiveFramesForAnId) {
    DiarizerConfig config;
    config.minSpeechDuration = 0.15f;
    ASSERT_EQ(config.minActiveFramesCount, 10.0f);
    struct Case {
        std::int64_t frames;
        std::size_t segments;
    };
    for (const Case& c : {Case{10, 0}, Case{11, 1}}) {
        auto manager = ready(config);
        // One chunk of silence; sample 0.0 is class 0 in every frame.
        std::vector<float> audio(160000, 0.0f);
        const std::int64_t first = 100;
        // Samples 27000 up to 27000 + frames x 270 hold voice A. Frame f reads sample f x 270 +
        // 135, so for 10 frames, frames 100 to 109 hear A; frame 110 reads sample 29835, which is
        // past the fill end of 29700.
        std::fill(audio.begin() + first * frameSamples, audio.begin() + (first + c.frames) * frameSamples, aAsLocal0);
        const auto result = manager->performCompleteDiarization(audio);
        ASSERT_EQ(result.segments.size(), c.segments) << c.frames;
        EXPECT_EQ(manager->speakerManager().speakerCount(), c.segments) << c.frames;
        if (c.segments == 0) continue;
        EXPECT_EQ(result.segments[0].speakerId, "1");
        // The turn starts and ends exactly on frame boundaries here, so the tolerance can be far
        // tighter than one frame step.
        EXPECT_NEAR(result.segments[0].startTimeSeconds, first * DiarizerManager::frameStep, 1e-5);
        EXPECT_NEAR(result.segments[0].endTimeSeconds, (first + c.frames) * DiarizerManager::frameStep, 1e-5);
    }
}

TEST_F(ChunkedDiarizerTest, ChunkPlanProgressAndRefusedPlans) {
    auto manager = ready();
    std::vector<double> progress;
    // 400000 samples is 25 s: chunks start at 0, 10 and 20 s.
    const auto result = manager->performCompleteDiarization(std::vector<float>(400000, 0.0f), 16000, 0,
                                                            [&](double value) { progress.push_back(value); });
    EXPECT_TRUE(result.segments.empty());
    // The values equal the samples covered after each chunk over the total: 160000/400000 = 0.4,
    // then 320000 gives 0.8, and the 80000-sample tail reaches 1.0. One more 1.0 follows.
    EXPECT_EQ(progress, (std::vector<double>{0.4, 0.8, 1.0, 1.0}));
    progress.clear();
    EXPECT_TRUE(
        manager->performCompleteDiarization({}, 16000, 0, [&](double v) { progress.push_back(v); }).segments.empty());
    EXPECT_EQ(progress, (std::vector<double>{1.0}));

    struct Case {
        float duration, overlap;
        int rate;
        const char* names;
    };
    const float inf = std::numeric_limits<float>::infinity();
    // Each plan is refused: overlap equal to or above the duration, a zero or negative rate, a 0.4
    // s chunk, and an infinite or huge duration. The message must name the setting and its value.
    for (const Case& c :
         {Case{10, 10, 16000, "chunkOverlap=10.0"}, Case{10, 12, 16000, "chunkOverlap=12.0"},
          Case{10, 0, 0, "sampleRate=0"}, Case{10, 0, -5, "sampleRate=-5"}, Case{0.4f, 0, 16000, "chunkDuration=0.4"},
          Case{inf, 0, 16000, "chunkDuration=inf"}, Case{3e9f, 0, 16000, "chunkDuration=3e+09"}}) {
        DiarizerConfig config;
        config.chunkDuration = c.duration;
        config.chunkOverlap = c.overlap;
        auto refusing = ready(config);
        progress.clear();
        const auto error = errorOf([&] {
            refusing->performCompleteDiarization(std::vector<float>(1000, 0.0f), c.rate, 0,
                                                 [&](double v) { progress.push_back(v); });
        });
        EXPECT_EQ(error.kind(), DiarizerError::Kind::processingFailed) << c.names;
        EXPECT_NE(std::string(error.what()).find(c.names), std::string::npos) << error.what();
        // The refusal comes before any chunk runs, so progress is never reported.
        EXPECT_TRUE(progress.empty());
    }
}

TEST_F(ChunkedDiarizerTest, LifecycleAndMalformedModels) {
    DiarizerManager manager;
    EXPECT_FALSE(manager.isAvailable());
    EXPECT_EQ(errorOf([&] { manager.performCompleteDiarization(std::vector<float>(10)); }).what(),
              std::string("Diarization system not initialized. Call initialize() first."));
    manager.initialize(models());
    // Three seconds of voice A give a masked mean offset of +0.2 in element 0.
    EXPECT_NEAR(manager.extractSpeakerEmbedding(scriptedAudio(3, {{0, 3, aAsLocal0}}))[0], 0.2f, 1e-5);
    manager.cleanup();
    EXPECT_EQ(errorOf([&] { manager.performCompleteDiarization(std::vector<float>(10)); }).kind(),
              DiarizerError::Kind::notInitialized);

    const auto audio = scriptedAudio(10, {{1, 5, aAsLocal0}});
    struct Case {
        const char* segmentation;
        const char* embedding;
        const char* message;
    };
    // Each malformed bundle passes initialize and fails only when diarization runs, with
    // processingFailed and a message naming the bad output.
    for (const Case& c : {Case{"no_segments.mlmodelc", "wespeaker_v2.mlmodelc",
                               "Processing failed: Missing segments output from segmentation model"},
                          Case{"flat_segments.mlmodelc", "wespeaker_v2.mlmodelc", "segments output"},
                          Case{"pyannote_segmentation.mlmodelc", "short_embedding.mlmodelc", "embedding output"}}) {
        DiarizerManager broken;
        broken.initialize(models(c.segmentation, c.embedding));
        const auto error = errorOf([&] { broken.performCompleteDiarization(audio); });
        EXPECT_EQ(error.kind(), DiarizerError::Kind::processingFailed);
        EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
    }
    // The rank-1 segments output also stops extractSpeakerEmbedding, which needs the frame count
    // from the segments shape.
    DiarizerManager flat;
    flat.initialize(models("flat_segments.mlmodelc"));
    EXPECT_EQ(errorOf([&] { flat.extractSpeakerEmbedding(audio); }).message(),
              "Cannot determine segmentation frame count from model output shape");
}

TEST_F(ChunkedDiarizerTest, ExtractorRepeatsShortAudioAndRefusesUnevenMasks) {
    EmbeddingExtractor extractor(models().embeddingModel);
    // No masks in, no embeddings out, even for audio shorter than a chunk.
    EXPECT_TRUE(extractor.getEmbeddings(std::vector<float>(10), {}, 0).empty());
    // Half a window: repeated, so every frame of the full mask hears the voice.
    const std::vector<float> half(80000, aAsLocal0);
    const auto repeated = extractor.getEmbeddings(half, {std::vector<float>(chunkFrames, 1.0f)}, 0);
    EXPECT_NEAR(repeated[0][0], 0.2f, 1e-5);
    // Below the threshold: zeros without a prediction; at it: embedded.
    const auto gated = extractor.getEmbeddings(
        half, {std::vector<float>(chunkFrames, 0.0f), std::vector<float>(chunkFrames, 1.0f)}, 589);
    EXPECT_EQ(gated[0], std::vector<float>(256, 0.0f));
    EXPECT_NEAR(gated[1][1], 0.2f, 1e-6);
    // 80000 samples cover 295 of the 589 frames (294.5 rounded up): the
    // mask's first 295 values are repeated. Frames 0 and 294 are marked, the
    // audio's offset +0.2 in its first half and -0.2 in its second, so frame
    // 0 (+0.2), 294 (-0.2) and the repeat of frame 0 at 295 (-0.2) count.
    std::vector<float> halves(80000, 0.2f);
    std::fill(halves.begin() + 40000, halves.end(), -0.2f);
    std::vector<float> marks(chunkFrames, 0.0f);
    marks[0] = marks[294] = 1.0f;
    // Here, (0.2 - 0.4) / 3 is about -0.0667. Frame 294 reads sample 79515 and the repeated frame
    // 295 reads sample 79785, both past 40000, so both hold -0.2.
    EXPECT_NEAR(extractor.getEmbeddings(halves, {marks}, 0)[0][0], (0.2f - 2 * 0.2f) / 3, 1e-5);
    EXPECT_EQ(
        errorOf([&] {
            // The masks are 589 and 590 frames long; masks that differ in length are refused with
            // processingFailed.
            extractor.getEmbeddings(half, {std::vector<float>(chunkFrames), std::vector<float>(chunkFrames + 1)}, 0);
        }).kind(),
        DiarizerError::Kind::processingFailed);
}

}  // namespace
}  // namespace sonvex
