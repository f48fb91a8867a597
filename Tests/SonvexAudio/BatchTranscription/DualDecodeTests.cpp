// The dual-decode window run: window bounds, the judgement of the three
// window plans, the probe decodes, and a v3 tone set run end to end.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "Platform/System/PlatformError.hpp"
#include "SonvexAudio/BatchTranscription/AsrManager.hpp"
#include "SonvexAudio/BatchTranscription/ChunkProcessor.hpp"
#include "SonvexAudio/Core/Audio/ArrayAudioSampleSource.hpp"
#include "Tests/Support/HubNetwork/NetworkTestSupport.hpp"
#include "Tests/Support/ML/ModelFixtures.hpp"
#include "Tests/Support/Models/ModelFolders.hpp"
#include "Tests/Support/TransducerSets/ToneSets.hpp"

namespace sonvex {
namespace {

using Tokens = std::vector<WindowToken>;
using Choice = ChunkProcessor::WindowPlanChoice;
using Decision = ChunkProcessor::ChunkStartDecision;
using ProbeLists = ChunkProcessor::ProbeLists;

ChunkProcessor silence(std::int64_t samples) {
    return ChunkProcessor(
        std::make_shared<ArrayAudioSampleSource>(std::vector<float>(static_cast<std::size_t>(samples), 0.0f)));
}

TEST(DualDecode, WindowBoundsBackUpTheLastWindowAndNeverReadBeforeTheStart) {
    const ChunkProcessor processor = silence(1000000);
    using Bounds = ChunkProcessor::DecodeWindowBounds;
    // The last window reaches back 198400 samples: 238400 read from frame
    // 595, its own audio from frame 750.
    const Bounds last = processor.decodeWindowBounds(960000, 239360, 0, 1000000);
    EXPECT_EQ(last, (Bounds{761600, 1000000, 1000960, 198400, true}));
    EXPECT_EQ(last.upper - last.readStart, 238400);
    EXPECT_EQ(last.readStart / 1280, 595);
    EXPECT_EQ(960000 / 1280, 750);
    // Middle windows read exactly one window, with or without warm-up.
    EXPECT_EQ(processor.decodeWindowBounds(207360, 239360, 0, 1000000), (Bounds{207360, 446720, 446720, 0, false}));
    EXPECT_EQ(processor.decodeWindowBounds(207360, 239360, 8960, 1000000),
              (Bounds{198400, 437760, 437760, 8960, false}));
    // Reading stops at the trimmed end of audio.
    EXPECT_EQ(processor.decodeWindowBounds(960000, 239360, 0, 999800).upper, 999800);
    // Reaching back to hold the speech end, the window's span stops short
    // of the audio's end; it is the last all the same and reads to the
    // speech end, like the window pool's last window.
    const Bounds reachedBack = processor.decodeWindowBounds(800000, 239360, 0, 900000);
    EXPECT_EQ(reachedBack, (Bounds{661760, 900000, 901120, 138240, true}));
    // The first window is never backed up; a warm-up longer than the start
    // is cut to it.
    const ChunkProcessor shorter = silence(100000);
    EXPECT_EQ(shorter.decodeWindowBounds(0, 239360, 0, 100000), (Bounds{0, 100000, 239360, 0, true}));
    EXPECT_EQ(processor.decodeWindowBounds(1280, 239360, 8960, 1000000).readStart, 0);
}

TEST(DualDecode, PlannedFramesStartAtAWarmUpPrefixOnlyWhereThePlanAllowsIt) {
    const ChunkProcessor processor = silence(2000000);
    const std::vector<Decision> plan = {{0}, {207360, true}, {414720}};
    using Frames = ChunkProcessor::WindowFrames;
    // 8960 samples (7 frames) of warm-up before 207360 when allowed; the
    // window keeps its tokens from 207360 (frame 162) either way.
    EXPECT_EQ(processor.plannedWindowFrames(1, plan, true, 2000000),
              (Frames{(207360 - 8960) / 1280, 437760 / 1280, 162}));
    EXPECT_EQ(processor.plannedWindowFrames(1, plan, false, 2000000), (Frames{162, 446720 / 1280, 162}));
    // Window 0 never has one; past the plan there is no window.
    EXPECT_EQ(processor.plannedWindowFrames(0, {{0, true}}, true, 2000000), (Frames{0, 187, 0}));
    EXPECT_FALSE(processor.plannedWindowFrames(3, plan, true, 2000000));
}

TEST(DualDecode, AWindowPastItsBoundReadsNothingAndReadErrorsEndTheDecode) {
    struct Failing : AudioSampleSource {
        std::int64_t sampleCount() const override { return 500000; }
        void copySamples(float*, std::int64_t, std::int64_t) const override { throw std::runtime_error("disk gone"); }
    };
    const ChunkProcessor processor(std::make_shared<Failing>());
    AsrManager manager;
    // Past the trimmed end of audio: empty, nothing read, no decoder state.
    EXPECT_TRUE(processor.decodeWindow(450000, 239360, 0, 400000, manager, 2, 240000, std::nullopt, {}).empty());
    EXPECT_THROW((void)processor.decodeWindow(0, 239360, 0, 500000, manager, 2, 240000, std::nullopt, {}),
                 std::runtime_error);
}

TEST(DualDecode, APlanWhoseLastStartMovedIntoAPauseGoesOnToTheEnd) {
    const ChunkProcessor processor = silence(409600);
    // From 150000 a window ends at 389360, short of the end: one more start
    // a stride on, which reaches back to hold the end.
    EXPECT_EQ(processor.completedPlan({{0}, {150000, false, true}}, 207360, false, 409600),
              (std::vector<Decision>{{0}, {150000, false, true}, {357360}}));
    // A plan whose last window already reaches the end stays as it is.
    const std::vector<Decision> complete = {{0}, {207360}};
    EXPECT_EQ(processor.completedPlan(complete, 207360, false, 409600), complete);
    EXPECT_EQ(silence(200000).completedPlan({{0}}, 207360, false, 200000), (std::vector<Decision>{{0}}));
}

// `count` tokens of the given confidence, ids from `firstId`, 10 frames apart.
Tokens tokens(int count, float confidence, int firstId = 1, std::int64_t firstFrame = 0) {
    Tokens list;
    for (int i = 0; i < count; ++i) list.push_back({firstId + i, firstFrame + 10 * i, confidence, 1});
    return list;
}

Tokens joined(Tokens a, const Tokens& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(DualDecode, JudgementChoosesByTokenRatioConfidenceAndAgreement) {
    const ChunkProcessor processor = silence(16000);
    const Tokens planA = tokens(40, 0.80f);
    // Plan C: 32 of A's tokens (agreement 0.8) and 15 others, 47 in all.
    const Tokens planC = joined(tokens(32, 0.79f), tokens(15, 0.79f, 500));
    struct Case {
        const char* name;
        Tokens a;
        Tokens b;
        Tokens c;
        Choice expected;
    };
    const Case cases[] = {
        {"C: 15 % more tokens, agreeing, as confident", planA, planA, planC, Choice::uniform},
        {"B: fewer tokens, more confident", planA, tokens(34, 0.82f), joined(tokens(32, 0.79f), tokens(13, 0.79f, 500)),
         Choice::pauseAwareWithWarmup},
        {"A: B's ratio 0.925 is too high", planA, tokens(37, 0.82f), planA, Choice::pauseAware},
        {"B at a ratio of exactly 0.6", tokens(10, 0.8f), tokens(6, 0.9f), tokens(10, 0.8f),
         Choice::pauseAwareWithWarmup},
        {"B at a ratio of exactly 0.9", tokens(10, 0.8f), tokens(9, 0.9f), tokens(10, 0.8f),
         Choice::pauseAwareWithWarmup},
        {"not at 0.91", tokens(100, 0.5f), tokens(91, 0.99f), tokens(100, 0.5f), Choice::pauseAware},
        {"never with as many tokens as A", tokens(10, 0.5f), tokens(10, 0.99f), tokens(10, 0.5f), Choice::pauseAware},
        {"C not without agreement", planA, planA, tokens(47, 0.8f, 500), Choice::pauseAware},
        {"C not when less confident", planA, planA, joined(tokens(32, 0.7f), tokens(15, 0.7f, 500)),
         Choice::pauseAware},
        {"A when A heard nothing", {}, tokens(5, 0.9f), tokens(5, 0.9f), Choice::pauseAware},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        EXPECT_EQ(processor.judgeWindowPlans({each.a}, {each.b}, {each.c}).choice, each.expected);
    }
}

TEST(DualDecode, AgreementLooksForTheSameTokenWithinHalfTheOverlap) {
    const ChunkProcessor processor = silence(16000);
    // The A token at frame 100 has its id in C 20 frames away, then 5 frames
    // away: it agrees. 13 frames away only: it does not (12 is the limit).
    const Tokens a = {{7, 100, 0.9f, 1}};
    EXPECT_FLOAT_EQ(processor.judgeWindowPlans({a}, {a}, {{{7, 120, 0.9f, 1}, {7, 95, 0.9f, 1}}}).agreement, 1.0f);
    EXPECT_FLOAT_EQ(processor.judgeWindowPlans({a}, {a}, {{{7, 113, 0.9f, 1}}}).agreement, 0.0f);
    EXPECT_FLOAT_EQ(processor.judgeWindowPlans({a}, {a}, {{{7, 112, 0.9f, 1}}}).agreement, 1.0f);
}

TEST(DualDecode, TheDecisionLineShowsTheFiguresInShortestForm) {
    const ChunkProcessor processor = silence(16000);
    EXPECT_EQ(processor.judgeWindowPlans({{}}, {{}}, {{}}).description(),
              "[dual-decode probe] A=(n=0, conf=-inf) B=(n=0, conf=-inf) C=(n=0, conf=-inf) B/A=1.0 C/A=1.0 "
              "C-agree=1.0 -> A");
    const Tokens a = tokens(12, 0.5f);
    const Tokens b = tokens(11, 0.75f);
    EXPECT_EQ(processor.judgeWindowPlans({a}, {b}, {a}).description(),
              "[dual-decode probe] A=(n=12, conf=0.5) B=(n=11, conf=0.75) C=(n=12, conf=0.5) B/A=0.9166667 C/A=1.0 "
              "C-agree=1.0 -> A");
}

TEST(DualDecode, ProbesDecodeOnlyWindowsThatDifferFromPlanA) {
    const ChunkProcessor processor = silence(2000000);
    const std::vector<Decision> planA = {{0}, {200000}, {400000}, {600000}, {800000}};
    // B: window 1 as A's, window 2 with a warm-up prefix, window 3 missing.
    const std::vector<Decision> planB = {{0}, {200000}, {400000, true}};
    // C: window 1 moved, windows 2 and 3 as A's.
    const std::vector<Decision> planC = {{0}, {207360}, {400000}, {600000}};
    std::vector<std::pair<std::int64_t, std::int64_t>> calls;
    const ChunkProcessor::RunWindowDecode decode = [&](std::int64_t start, std::int64_t context) {
        calls.emplace_back(start, context);
        return tokens(3, 0.9f, static_cast<int>(start / 1000));
    };
    const auto [choice, lists] = processor.arbitrateWindowPlans(planA, planB, planC, 3, decode, {});
    EXPECT_EQ(calls, (std::vector<std::pair<std::int64_t, std::int64_t>>{
                         {200000, 0}, {207360, 0}, {400000, 0}, {400000, 8960}, {600000, 0}}));
    EXPECT_EQ(choice, Choice::pauseAware);
    ASSERT_EQ(lists.size(), 3u);
    EXPECT_EQ(lists[0].front().token, 200);

    std::stop_source stop;
    stop.request_stop();
    calls.clear();
    EXPECT_THROW((void)processor.arbitrateWindowPlans(planA, planB, planC, 3, decode, stop.get_token()),
                 platform::CancellationError);
    EXPECT_TRUE(calls.empty());
}

// --- A v3 tone set end to end ------------------------------------------------

class DualDecodeRun : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        scratch_ = new platform::ml::testing::ScratchFolder();
        models_ = new AsrModels(testing::loadThroughHub(AsrModelVersion::v3, scratch_->path()));
        korvane::tone::ToneSpeechOptions options;
        options.wordPause = 0.4;
        options.leadingSilence = 1.0;
        // A faint floor keeps the trailing silence from being trimmed: the
        // tone joint would end the last word at the trimmed end.
        options.snrDb = 30;
        spoken_ = new testing::SpokenText(
            testing::speak(AsrModelVersion::v3, testing::tonePieces(AsrModelVersion::v3, 120), options));
    }
    static void TearDownTestSuite() {
        delete spoken_;
        delete models_;
        delete scratch_;
    }

    static ASRConfig config() {
        ASRConfig::Settings settings;
        settings.dualDecodeArbitration = true;
        return ASRConfig(settings);
    }

    static inline platform::ml::testing::ScratchFolder* scratch_ = nullptr;
    static inline AsrModels* models_ = nullptr;
    static inline testing::SpokenText* spoken_ = nullptr;
};

// Plan A moves its second start back into the only pause, 3.5 s before the
// nominal grid, and the grid then passes the end: the words after that
// window still come back, up to a clean ending.
TEST_F(DualDecodeRun, TheWordsAfterAStartMovedIntoAPauseAreDecoded) {
    korvane::tone::ToneSpeechOptions first;
    first.trailingSilence = 1.0;
    korvane::tone::ToneSpeechOptions second;
    second.leadingSilence = 0;
    const auto before = testing::speak(AsrModelVersion::v3, testing::tonePieces(AsrModelVersion::v3, 38), first);
    const auto after = testing::speak(AsrModelVersion::v3, testing::tonePieces(AsrModelVersion::v3, 62), second);
    std::vector<float> samples = before.utterance.samples;
    samples.insert(samples.end(), after.utterance.samples.begin(), after.utterance.samples.end());
    ASSERT_GT(samples.size(), 400000u);
    ASSERT_LT(samples.size(), 2u * 207360u);
    std::vector<std::int64_t> spoken = before.tokenIds;
    spoken.insert(spoken.end(), after.tokenIds.begin(), after.tokenIds.end());

    AsrManager manager(config(), *models_);
    TdtDecoderState state(2);
    const ASRResult result = manager.transcribe(samples, state);
    ASSERT_TRUE(result.tokenTimings);
    std::vector<std::int64_t> heard;
    for (const auto& timing : *result.tokenTimings) heard.push_back(timing.tokenId);
    EXPECT_EQ(heard, spoken);
}

TEST_F(DualDecodeRun, CleanSpeechGivesTheSpokenTextWithProgressAfterTheArbitration) {
    testing::LogCapture log;
    AsrManager manager(config(), *models_);
    const auto& samples = spoken_->utterance.samples;
    ASSERT_GT(samples.size(), 4u * 207360u + 32000u) << "at least five windows";
    const ChunkProcessor processor(std::make_shared<ArrayAudioSampleSource>(samples));

    std::vector<std::string> events;
    manager.setWindowHandler([&](const AsrManager::WindowProgress& window) {
        events.push_back("window " + std::to_string(window.index) + "/" + std::to_string(window.windowCount));
    });
    const auto progress = [&](double fraction) { events.push_back("progress " + std::to_string(fraction)); };
    const ASRResult result = processor.transcribeWithDualDecodeArbitration(
        manager, {&manager}, 2, 240000, std::chrono::steady_clock::now(), progress, std::nullopt, {});

    EXPECT_EQ(result.text, spoken_->text);
    EXPECT_DOUBLE_EQ(result.duration, spoken_->utterance.seconds());
    const auto lines = log.messages("ChunkProcessor");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("[dual-decode probe] A=(n=")) << lines[0];
    // Progress over plan A's windows: window 0, the three probes, then each
    // remaining window followed by its report; no window is reported before
    // the arbitration.
    ASSERT_GE(events.size(), 7u);
    const std::size_t windows = events.size() - 2 - (events.size() - 6) / 2;
    EXPECT_EQ(events[0], "progress " + std::to_string(1.0 / static_cast<double>(windows)));
    EXPECT_EQ(events[1], "progress " + std::to_string(4.0 / static_cast<double>(windows)));
    for (std::size_t k = 0; k < 4; ++k)
        EXPECT_EQ(events[2 + k], "window " + std::to_string(k) + "/" + std::to_string(windows));
    for (std::size_t i = 4; i < windows; ++i) {
        EXPECT_EQ(events[6 + 2 * (i - 4)],
                  "progress " + std::to_string(std::min(1.0, static_cast<double>(i + 1) / windows)));
        EXPECT_EQ(events[7 + 2 * (i - 4)], "window " + std::to_string(i) + "/" + std::to_string(windows));
    }
}

}  // namespace
}  // namespace sonvex
