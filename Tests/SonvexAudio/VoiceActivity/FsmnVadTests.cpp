// The FSMN detector through the real detect(): the probe pair turns
// constant 160-sample frames into exact score runs, the voice pair finds
// voices by their energy, and damaged model outputs are refused.
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <vector>

#include "Platform/ML/Builder/GraphBuilder.hpp"
#include "SonvexAudio/Core/Results/ASRError.hpp"
#include "SonvexAudio/Hub/ModelHub.hpp"
#include "SonvexAudio/VoiceActivity/FsmnSegmentBuilder.hpp"
#include "SonvexAudio/VoiceActivity/FsmnVadManager.hpp"
#include "Tests/Support/DiarizerModels/DiarizerModelFixtures.hpp"
#include "Tests/Support/HubNetwork/NetworkTestSupport.hpp"
#include "Tests/Support/Media/MediaFixtures.hpp"
#include "Tests/Support/VadModels/VadModelFixtures.hpp"

namespace sonvex {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using Fsmn = korvane::test::VadModelSet::Fsmn;
using Segments = std::vector<FsmnVadSegment>;

// Frames of 160 samples, frame k holding values[k] throughout.
std::vector<float> frames(const std::vector<float>& values) { return korvane::test::constantChunks(values, 160); }

std::vector<float> run(std::size_t count, float value) { return std::vector<float>(count, value); }

std::vector<float> joined(std::initializer_list<std::vector<float>> parts) {
    std::vector<float> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

FsmnVadManager manager(Fsmn variant) {
    return FsmnVadManager(FsmnVadModels::load(korvane::test::builtVadFolder(variant)));
}

std::string processingFailure(FsmnVadManager& detector, const std::vector<float>& audio) {
    try {
        detector.detect(audio);
    } catch (const ASRError& error) {
        EXPECT_EQ(error.kind(), ASRError::Kind::processingFailed);
        return error.what();
    }
    ADD_FAILURE() << "no error";
    return "";
}

TEST(FsmnVad, AudioThatIsNoSoundIsRefused) {
    auto detector = manager(Fsmn::probe);
    for (const float bad : {std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::infinity(), 1e30f}) {
        std::vector<float> audio(16000, 0.1f);
        audio[700] = bad;
        for (const bool detecting : {true, false}) {
            try {
                if (detecting) {
                    detector.detect(audio);
                } else {
                    detector.scores(audio);
                }
                ADD_FAILURE() << "no error";
            } catch (const ASRError& error) {
                EXPECT_EQ(error.kind(), ASRError::Kind::invalidAudioData);
                EXPECT_STREQ(error.what(),
                             "Invalid audio data provided. Audio contains non-finite or out-of-range samples.");
            }
        }
    }
}

TEST(FsmnVad, ScoreRunsGiveTheSegmentsOfTheVote) {
    auto detector = manager(Fsmn::probe);
    EXPECT_TRUE(detector.detect(std::vector<float>{}).empty());
    // 500 frames of 0.1: the vote reaches 15 at frame 14, the segment opens at
    // frame 0 and is closed by the last frame.
    EXPECT_EQ(detector.detect(frames(run(500, 0.1f))), (Segments{{0, 5000}}));
    // Frames 1000-1003 still count as speech, frame 1004 is the first silence
    // frame and the 80th, frame 1083, closes the segment at (1083 - 70) x 10.
    EXPECT_EQ(detector.detect(frames(joined({run(1000, 0.1f), run(200, 0.9f)}))), (Segments{{0, 10130}}));
    // Too few speech frames never open a segment.
    EXPECT_TRUE(detector.detect(frames(joined({run(14, 0.1f), run(100, 0.9f)}))).empty());
}

TEST(FsmnVad, LongSpeechIsCutAt6000FramesAndScoredInOverlappingWindows) {
    auto detector = manager(Fsmn::probe);
    // 70 s of speech: three windows; the cut at frame 6000 and a new segment
    // from 35 frames before the next frame.
    EXPECT_EQ(detector.detect(frames(run(7000, 0.1f))), (Segments{{0, 60000}, {59660, 70000}}));

    // 40 s in two windows: the second starts at (3052 - 2) x 160 and its
    // first two frames are dropped, so every frame's score is its own.
    std::vector<float> values(4000);
    for (std::size_t index = 0; index < values.size(); ++index) values[index] = static_cast<float>(index % 7) / 8.0f;
    const auto scores = detector.scores(frames(values));
    ASSERT_EQ(scores.size(), values.size());
    for (std::size_t index = 0; index < values.size(); ++index) EXPECT_NEAR(scores[index], values[index], 1e-6f);
}

TEST(FsmnVad, TheSegmentBuilderKeepsItsVoteAcrossSegments) {
    // After a close the ring still holds the last frames' flags: the speech
    // frames just before the close vote with the new ones, so speech opens
    // again at frame 194 (a cleared ring would wait until frame 198).
    const auto scores = joined({run(100, 0.1f), run(80, 0.9f), run(15, 0.1f), run(100, 0.9f)});
    const auto segments = FsmnSegmentBuilder::segments(scores);
    ASSERT_EQ(segments.size(), 2u);
    EXPECT_EQ(segments[0], (FsmnVadSegment{0, (183 - 70) * 10}));
    EXPECT_EQ(segments[1].startMs, (194 - 35) * 10);
}

TEST(FsmnVad, FindsVoicesByTheirEnergy) {
    using korvane::test::voiceLikeTone;
    std::vector<float> audio(16000 * 12, 0.0f);
    const auto low = voiceLikeTone(110.0, 3.0, 0.3f, 1);
    const auto high = voiceLikeTone(165.0, 3.0, 0.3f, 2);
    std::copy(low.begin(), low.end(), audio.begin() + 2 * 16000);
    std::copy(high.begin(), high.end(), audio.begin() + 7 * 16000);
    auto detector = manager(Fsmn::voice);
    const auto segments = detector.detect(audio);
    ASSERT_EQ(segments.size(), 2u);
    // A segment starts up to 35 frames before the vote opens it and ends 10
    // frames after the voice.
    for (const auto& [segment, from, to] :
         {std::tuple{segments[0], 2000, 5000}, std::tuple{segments[1], 7000, 10000}}) {
        EXPECT_GE(segment.startMs, from - 400);
        EXPECT_LE(segment.startMs, from);
        EXPECT_GE(segment.endMs, to);
        EXPECT_LE(segment.endMs, to + 200);
    }
}

TEST(FsmnVad, DamagedOutputsAreRefusedNotRead) {
    auto many = manager(Fsmn::tooManyFrames);
    EXPECT_EQ(processingFailure(many, frames(run(2000, 0.1f))),
              "ASR processing failed: FSMN-VAD preprocessor produced 4000 frames; at most 3072");
    auto narrow = manager(Fsmn::shortFeatures);
    EXPECT_EQ(processingFailure(narrow, frames(run(1000, 0.1f))),
              "ASR processing failed: FSMN-VAD preprocessor produced 200000 feature values for 1000 frames; 400000 "
              "needed");
    auto fewScores = manager(Fsmn::shortScores);
    EXPECT_EQ(processingFailure(fewScores, frames(run(1000, 0.1f))),
              "ASR processing failed: FSMN-VAD scorer produced 10 frames of scores for 1000 frames");
    // A first window of two frames would leave the next one where it was.
    auto stuck = manager(Fsmn::twoFrames);
    EXPECT_EQ(processingFailure(stuck, frames(run(4000, 0.1f))),
              "ASR processing failed: FSMN-VAD window at sample 0 gave 2 frames; the next window would not start "
              "after it");
    EXPECT_EQ(stuck.detect(frames(run(100, 0.1f))), Segments{});  // one window: fine

    // Outputs under other names.
    using platform::ml::GraphBuilder;
    using platform::ml::MLMultiArrayDataType;
    using platform::ml::MLSizeRange;
    GraphBuilder preprocessor;
    const auto waveform = preprocessor.addRangeInput("waveform", MLMultiArrayDataType::float32, {1, 160},
                                                     {MLSizeRange::between(1, 1), MLSizeRange::between(1, 488320)});
    preprocessor.addOutput("frames", preprocessor.identity(waveform));
    FsmnVadManager unnamed(FsmnVadModels{preprocessor.makeModel(), manager(Fsmn::probe).models().scorer});
    EXPECT_EQ(processingFailure(unnamed, frames(run(10, 0.1f))),
              "ASR processing failed: FSMN-VAD preprocessor produced no `features`");
    GraphBuilder scorer;
    const auto feats = scorer.addInput("feats", MLMultiArrayDataType::float32, {1, 512, 400});
    scorer.addOutput("logits", scorer.identity(feats));
    FsmnVadManager unscored(FsmnVadModels{manager(Fsmn::probe).models().preprocessor, scorer.makeModel()});
    EXPECT_EQ(processingFailure(unscored, frames(run(10, 0.1f))),
              "ASR processing failed: FSMN-VAD scorer produced no `scores`");
}

TEST(FsmnVad, ModelsLoadFromBundlesOrPackagesAndSayWhatIsMissing) {
    platform::ml::testing::ScratchFolder scratch;
    // The preprocessor only as a package is compiled at load.
    auto packaged = manager(Fsmn::packagedPreprocessor);
    EXPECT_EQ(packaged.detect(frames(run(500, 0.1f))), (Segments{{0, 5000}}));
    // A file is converted first.
    korvane::test::writeWav(scratch / "speech.wav", korvane::test::WavEncoding::float32, 16000,
                            {frames(run(500, 0.1f))});
    EXPECT_EQ(packaged.detect(scratch / "speech.wav"), (Segments{{0, 5000}}));
    EXPECT_FALSE(FsmnVadModels::modelsExist(korvane::test::builtVadFolder(Fsmn::packagedPreprocessor)));
    EXPECT_TRUE(FsmnVadModels::modelsExist(korvane::test::builtVadFolder(Fsmn::probe)));

    const fs::path onlyScorer = scratch / "only-scorer";
    fs::create_directories(onlyScorer);
    fs::copy(korvane::test::builtVadFolder(Fsmn::probe) / "FsmnVad.mlmodelc", onlyScorer / "FsmnVad.mlmodelc",
             fs::copy_options::recursive);
    EXPECT_FALSE(FsmnVadModels::modelsExist(onlyScorer));
    try {
        FsmnVadModels::load(onlyScorer);
        FAIL() << "no error";
    } catch (const ASRError& error) {
        EXPECT_STREQ(error.what(), "ASR processing failed: FSMN-VAD model not found: FsmnVadPreprocessor");
    }
}

class FsmnServedTest : public NetworkTest {
protected:
    FsmnServedTest() {
        served.addFolder(korvane::test::builtVadFolder(Fsmn::voice), "");
        served.publish();
    }

    ScopedHttpRepositoryDownloader network;
    ServedRepository served{server, ModelRegistry::effectiveRepo(remotePath(Repo::fsmnVad)),
                            ModelHub::expectedRevision(Repo::fsmnVad)};
    fs::path root = scratch / "Models";
};

TEST_F(FsmnServedTest, DownloadsOnceReusesAndForcesAFreshCopy) {
    const fs::path folder = FsmnVadModels::download(false, {}, root);
    EXPECT_EQ(folder, root / "fsmn-vad");
    EXPECT_TRUE(FsmnVadModels::modelsExist(folder));
    EXPECT_TRUE(log.contains("Downloading FSMN-VAD models from HuggingFace...", "FsmnVadModels"));
    const std::size_t fetched = server.requests().size();
    EXPECT_GT(fetched, 0u);

    // Present: nothing travels.
    const auto detector = FsmnVadManager::load({}, root);
    EXPECT_EQ(server.requests().size(), fetched);
    EXPECT_TRUE(log.contains("FSMN-VAD models already present at: " + folder.string(), "FsmnVadModels"));
    EXPECT_TRUE(log.contains("Loaded FSMN-VAD models", "FsmnVadModels"));
    EXPECT_TRUE(detector->detect(std::vector<float>(16000, 0.0f)).empty());

    // Forced: the folder is emptied and fetched again.
    writeFile(folder / "stray.txt", "old");
    FsmnVadModels::download(true, {}, root);
    EXPECT_FALSE(fs::exists(folder / "stray.txt"));
    EXPECT_TRUE(FsmnVadModels::modelsExist(folder));
    EXPECT_GT(server.requests().size(), fetched);

    // Offline, a missing folder is the hub's error.
    ScopedOfflineMode offline(true);
    fs::remove_all(folder);
    EXPECT_ANY_THROW(FsmnVadModels::downloadAndLoad({}, root));
}

}  // namespace
}  // namespace sonvex
