// Nemotron 3.5 Zaruzuvozu Dare speaker attribution: the speaker search on
// hand-made diarizer output, then words spoken over two voices with both
// model sets served by the hub, and which failure wins when either half fails.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>

#include <sched.h>

#include "Platform/ML/MLModelError.hpp"
#include "Platform/ML/MLPredictionFault.hpp"
#include "Platform/System/FileContents.hpp"
#include "Platform/System/PlatformError.hpp"
#include "SonvexAudio/Core/Results/ASRError.hpp"
#include "SonvexAudio/Hub/DownloadError.hpp"
#include "SonvexAudio/NeuralDiarization/Nemotron3Config.hpp"
#include "SonvexAudio/OtherRecognition/NemotronTranscribeLiteManager.hpp"
#include "Tests/Support/DiarizerModels/DiarizerModelFixtures.hpp"
#include "Tests/Support/HubNetwork/NetworkTestSupport.hpp"
#include "Tests/Support/HubNetwork/ServedRegistry.hpp"
#include "Tests/Support/ML/ModelFixtures.hpp"
#include "Tests/Support/Models/ModelFolders.hpp"
#include "TranscribeLiteTestSupport.hpp"

namespace sonvex {
namespace {

namespace fs = std::filesystem;
using Manager = NemotronTranscribeLiteManager;
using Word = NemotronTranscribeLiteWord;
constexpr auto cpu = platform::ml::MLComputeUnits::cpuOnly;

// Diarizer output of `rows` 80 ms rows (8 frames each, the last row cut to
// `frames` when given), every speaker 0 unless an activity sets it.
struct Activity {
    int speaker;
    std::int64_t firstRow;
    std::int64_t lastRow;  // inclusive
    float value;
};

std::vector<float> diarizerFrames(std::int64_t frames, const std::vector<Activity>& activities) {
    std::vector<float> probabilities(static_cast<std::size_t>(frames * 8), 0.0f);
    for (std::int64_t frame = 0; frame < frames; ++frame) {
        for (const auto& activity : activities) {
            const std::int64_t row = frame / 8;
            if (row >= activity.firstRow && row <= activity.lastRow) {
                probabilities[static_cast<std::size_t>(frame * 8 + activity.speaker)] = activity.value;
            }
        }
    }
    return probabilities;
}

TEST(TranscribeLiteSpeakerTest, EachWordTakesTheMostActiveSpeakerNearItsStart) {
    struct Case {
        const char* name;
        std::int64_t encoderFrames;
        std::int64_t frames;
        std::vector<Activity> activities;
        std::vector<double> starts;
        std::vector<int> speakers;
    };
    const std::vector<Case> cases = {
        {"24 active rows are too few, 25 enough", 100, 800, {{1, 0, 23, 0.9f}, {2, 50, 74, 0.8f}}, {0.0, 4.0}, {0, 2}},
        {"rows of 0.0, 0.04, 2.32 (just below 29 in double precision), 2.33 and past the end",
         80,
         640,
         {{4, 0, 28, 0.9f}, {5, 29, 79, 0.9f}},
         {0.0, 0.04, 2.32, 2.33, 100.0},
         {4, 4, 4, 5, 5}},
        {"a short last group is averaged over its own frames and fills the missing rows",
         50,
         17,
         {{6, 2, 2, 0.7f}},
         {0.0, 3.0},
         {6, 6}},
        {"no frames at all", 50, 0, {}, {0.0, 3.0}, {0, 0}},
        {"silence keeps the previous speaker; the lower side is looked at first",
         200,
         1600,
         {{1, 30, 59, 0.9f}, {3, 70, 99, 0.9f}, {2, 120, 159, 0.9f}},
         {0.0, 5.12, 5.2, 9.2, 15.0},
         {0, 1, 3, 2, 2}},
        {"the larger value wins", 30, 240, {{1, 0, 29, 0.7f}, {2, 0, 29, 0.9f}}, {1.0}, {2}},
        {"equal values: the lower slot wins", 30, 240, {{5, 0, 29, 0.8f}, {3, 0, 29, 0.8f}}, {1.0}, {3}},
        {"exactly the threshold is not active", 30, 240, {{4, 0, 29, 0.5f}}, {1.0}, {0}},
        {"no rows", 0, 80, {{2, 0, 9, 0.9f}}, {0.0, 1.0}, {0, 0}},
    };
    for (const auto& c : cases) {
        std::vector<Word> words;
        for (const double start : c.starts) words.push_back({"w", start, std::nullopt});
        const auto probabilities = diarizerFrames(c.frames, c.activities);
        EXPECT_EQ(Manager::assignSpeakers(words, probabilities, c.frames, c.encoderFrames, 8), c.speakers) << c.name;
    }
}

class TranscribeLiteSpeakersHubTest : public ::testing::Test {
protected:
    TranscribeLiteSpeakersHubTest() {
        registry.serveFolder(Repo::nemotron35TranscribeLite, transcribe_lite_test::builtFolder());
        registry.serveFolder(Repo::nemotron3Diarization,
                             transcribe_lite_test::builtDiarizerRoot() / folderName(Repo::nemotron3Diarization));
    }

    testing::ServedRegistry registry;
    platform::ml::testing::ScratchFolder scratch;
    testing::ScopedOfflineMode online{false};
    testing::ScopedEnvironment data{"XDG_DATA_HOME", (scratch / "data").string()};
};

// 30 s: the low voice from 1 to 13 s and the high voice from 16 to 28 s,
// each with a stretch of words spoken over it.
struct TwoVoiceSpeech {
    std::vector<float> samples;
    std::vector<Word> firstStretch;
    std::vector<Word> secondStretch;
};

TwoVoiceSpeech twoVoiceSpeech() {
    const std::vector<std::string> stretch = {"\u2581he", "llo",      "\u2581wor", "ld",      "s",         "\u2581a",
                                              "b",        "\u2581he", "llo",       "\u2581a", "\u2581wor", "ld"};
    TwoVoiceSpeech speech;
    speech.samples = korvane::test::twoVoiceScript(30.0, {{1.0, 13.0, true, false}, {16.0, 28.0, false, true}});
    for (const double lead : {3.0, 18.0}) {
        korvane::tone::ToneSpeechOptions options;
        options.leadingSilence = lead;
        options.wordPause = 0.16;
        options.amplitude = 0.2;
        options.totalSamples = 30 * 16000;
        const auto words = transcribe_lite_test::speak(stretch, options);
        for (std::size_t index = 0; index < speech.samples.size(); ++index)
            speech.samples[index] += words.samples[index];
        (lead < 10 ? speech.firstStretch : speech.secondStretch) = transcribe_lite_test::expectedWords(words.truth);
    }
    return speech;
}

// The calling thread held to one processor while in scope.
class OneProcessor {
public:
    OneProcessor() {
        ::sched_getaffinity(0, sizeof before_, &before_);
        cpu_set_t one;
        CPU_ZERO(&one);
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &before_)) {
                CPU_SET(cpu, &one);
                break;
            }
        }
        ::sched_setaffinity(0, sizeof one, &one);
    }
    ~OneProcessor() { ::sched_setaffinity(0, sizeof before_, &before_); }
    OneProcessor(const OneProcessor&) = delete;
    OneProcessor& operator=(const OneProcessor&) = delete;

private:
    cpu_set_t before_;
};

TEST_F(TranscribeLiteSpeakersHubTest, OnOneProcessorTheDiarizerWaitsForTheTranscription) {
    const auto speech = twoVoiceSpeech();
    const auto manager = Manager::load(cpu);
    const auto together = manager->transcribeWithSpeakers(speech.samples, cpu);
    OneProcessor one;
    // The same words and speakers as when both run at once.
    const auto turns = manager->transcribeWithSpeakers(speech.samples, cpu);
    EXPECT_EQ(turns.words, together.words);
    ASSERT_EQ(turns.words.size(), speech.firstStretch.size() + speech.secondStretch.size());
    EXPECT_EQ(turns.words.front().speaker, std::optional<int>(0));
    EXPECT_EQ(turns.words.back().speaker, std::optional<int>(1));
    // A transcription that fails on its last model leaves a diarizer that
    // has its models but never ran them.
    platform::ml::MLPredictionTally tally;
    platform::ml::MLPredictionFault fault("lite_ctc_head_w48.mlmodelc");
    EXPECT_THROW(manager->transcribeWithSpeakers(speech.samples, cpu), platform::ml::MLModelError);
    EXPECT_TRUE(fault.fired());
    EXPECT_EQ(tally.count(Nemotron3Config::offline().modelFileName), 0);
}

TEST_F(TranscribeLiteSpeakersHubTest, WordsOverEachVoiceTakeItsSpeakerAndTurnsSplitWhereItChanges) {
    const auto speech = twoVoiceSpeech();
    const auto manager = Manager::load(cpu);
    platform::ml::MLPredictionTally tally;
    const auto result = manager->transcribeWithSpeakers(speech.samples, cpu);
    // The diarizer ran on its own model.
    EXPECT_GT(tally.count(Nemotron3Config::offline().modelFileName), 0);

    ASSERT_EQ(result.words.size(), speech.firstStretch.size() + speech.secondStretch.size()) << result.text();
    for (std::size_t index = 0; index < result.words.size(); ++index) {
        const bool first = index < speech.firstStretch.size();
        const auto& expected =
            first ? speech.firstStretch[index] : speech.secondStretch[index - speech.firstStretch.size()];
        EXPECT_EQ(result.words[index].text, expected.text) << index;
        EXPECT_DOUBLE_EQ(result.words[index].start, expected.start) << index;
        EXPECT_EQ(result.words[index].speaker, std::optional<int>(first ? 0 : 1)) << index;
    }
    const auto turns = result.turns();
    ASSERT_EQ(turns.size(), 2u);
    EXPECT_EQ(turns[0].speaker, std::optional<int>(0));
    EXPECT_EQ(turns[0].words.size(), speech.firstStretch.size());
    EXPECT_EQ(turns[1].speaker, std::optional<int>(1));
    EXPECT_DOUBLE_EQ(result.durationSeconds, 30.0);
    ASSERT_TRUE(result.timings.diarizerSeconds.has_value());
    EXPECT_GT(*result.timings.diarizerSeconds, 0.0);
    EXPECT_GE(result.timings.totalSeconds, *result.timings.diarizerSeconds);
    EXPECT_GE(result.timings.totalSeconds, result.timings.encoderSeconds + result.timings.ctcSeconds);

    // The plain transcription of the same audio has the same words, none
    // with a speaker.
    const auto plain = manager->transcribe(speech.samples);
    ASSERT_EQ(plain.words.size(), result.words.size());
    for (std::size_t index = 0; index < plain.words.size(); ++index) {
        EXPECT_EQ(plain.words[index].text, result.words[index].text);
        EXPECT_FALSE(plain.words[index].speaker.has_value());
    }
}

TEST_F(TranscribeLiteSpeakersHubTest, TheTranscriptionsFailureWinsAndADiarizerFailureComesAfterIt) {
    const auto manager = Manager::load(cpu);
    // The diarizer's models cannot be fetched offline.
    testing::ScopedOfflineMode offline(true);
    const auto requests = registry.server().requests().size();

    // Both halves fail: the transcription's error, after the diarizer's task
    // has been cancelled and awaited.
    try {
        manager->transcribeWithSpeakers(std::vector<float>(319, 0.1f), cpu);
        FAIL() << "transcribed 319 samples";
    } catch (const ASRError& error) {
        EXPECT_EQ(error.kind(), ASRError::Kind::invalidAudioData);
    }
    // The transcription fails on its last model long after the diarizer
    // failed: still the transcription's error.
    {
        platform::ml::MLPredictionFault fault("lite_ctc_head_w48.mlmodelc");
        EXPECT_THROW(manager->transcribeWithSpeakers(std::vector<float>(10 * 16000, 0.0f), cpu),
                     platform::ml::MLModelError);
        EXPECT_TRUE(fault.fired());
    }
    // Only the diarizer fails: its error, with no words handed back, once
    // the transcription has run to its end.
    {
        platform::ml::MLPredictionTally tally;
        EXPECT_THROW(manager->transcribeWithSpeakers(std::vector<float>(32000, 0.0f), cpu), DownloadError);
        EXPECT_EQ(tally.count("lite_encoder_w48.mlmodelc"), 1);
        EXPECT_EQ(tally.count("lite_ctc_head_w48.mlmodelc"), 1);
    }
    EXPECT_EQ(registry.server().requests().size(), requests);
    // The manager stays usable.
    EXPECT_TRUE(manager->transcribe(std::vector<float>(32000, 0.0f)).words.empty());
}

TEST_F(TranscribeLiteSpeakersHubTest, AFailedTranscriptionStopsTheDiarizersFetch) {
    const auto manager = Manager::load(cpu);
    // One file of the diarizer's model is held back until the test lets it go.
    const auto& config = Nemotron3Config::offline();
    const std::string held = config.hubSubdirectory() + "/" + config.modelFileName + "/model.mil";
    const fs::path diarizerFolder = transcribe_lite_test::builtDiarizerRoot() / folderName(Repo::nemotron3Diarization);
    auto& served = registry.serveFolder(Repo::nemotron3Diarization, diarizerFolder);
    std::promise<void> release;
    const auto gate = release.get_future().share();
    const auto heldToTheEnd = std::make_shared<std::atomic<bool>>(false);
    registry.server().route(served.resolvePath(held),
                            [gate, heldToTheEnd, bytes = platform::readFileContents(diarizerFolder / held)](
                                const testing::HttpTestRequest&) {
                                if (gate.wait_for(std::chrono::seconds(60)) == std::future_status::timeout)
                                    *heldToTheEnd = true;
                                testing::HttpTestResponse response;
                                response.body = bytes;
                                return response;
                            });

    // The transcription fails on its last model, the fetch still held back:
    // the call ends with the transcription's error without waiting for it.
    platform::ml::MLPredictionFault fault("lite_ctc_head_w48.mlmodelc");
    EXPECT_THROW(manager->transcribeWithSpeakers(std::vector<float>(10 * 16000, 0.0f), cpu),
                 platform::ml::MLModelError);
    EXPECT_FALSE(*heldToTheEnd);
    release.set_value();
}

TEST_F(TranscribeLiteSpeakersHubTest, ACancelledCallerCancelsTheDiarizer) {
    const auto manager = Manager::load(cpu);
    std::stop_source caller;
    caller.request_stop();
    platform::ml::MLPredictionTally tally;
    const auto requests = registry.server().requests().size();
    EXPECT_THROW(manager->transcribeWithSpeakers(std::vector<float>(32000, 0.0f), cpu, caller.get_token()),
                 platform::CancellationError);
    // The diarizer's models were neither fetched nor run.
    EXPECT_EQ(registry.server().requests().size(), requests);
    EXPECT_EQ(tally.count(Nemotron3Config::offline().modelFileName), 0);
}

}  // namespace
}  // namespace sonvex
