// The unified offline recogniser over the unified tone sets, loaded through
// the hub and then offline: the window plan, token timings and confidences,
// seeded scripts of every length read back exactly in both families, a
// burst inside the overlap heard once, the live form equal to one
// transcription, and failed windows and loads that change nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CacheAwareToneSpeech.hpp"
#include "Platform/ML/MLModelLoadRecorder.hpp"
#include "Platform/ML/MLPredictionFault.hpp"
#include "Platform/Media/PCMBuffer.hpp"
#include "SonvexAudio/Core/Results/ASRError.hpp"
#include "SonvexAudio/StreamingRecognition/StreamingUnifiedAsrManager.hpp"
#include "SonvexAudio/StreamingRecognition/UnifiedAsrManager.hpp"
#include "SonvexAudio/StreamingRecognition/UnifiedBatchLayout.hpp"
#include "SonvexAudio/Transducer/Tokenizer.hpp"
#include "SonvexAudio/Vocabulary/CtcModels.hpp"
#include "SonvexAudio/Vocabulary/CtcTokenizer.hpp"
#include "Tests/Support/HubNetwork/ServedModelsRoot.hpp"
#include "Tests/Support/TransducerSets/ToneSets.hpp"
#include "Tools/CtcModels/CtcModelSet.hpp"
#include "Tools/ToneSpeech/ToneSynthesiser.hpp"
#include "Tools/UnifiedModels/UnifiedModelSet.hpp"
#include "UnifiedToneSpeech.hpp"

namespace sonvex {
namespace {

namespace fs = std::filesystem;
using korvane::tools::UnifiedModelSet;
using platform::ml::MLComputeUnits;
using Family = UnifiedModelFamily;

constexpr std::int64_t second = 16000;

const Family german = Family::nemotronMultilingual(NemotronUnifiedLanguage::de);

UnifiedConfig configOf(const Family& family) { return UnifiedConfig::live(family, 13, 13); }

fs::path folderOf(const Family& family, const fs::path& root = unified_test::builtRoot()) {
    return root / folderName(family.repo());
}

std::unique_ptr<UnifiedAsrManager> loaded(const Family& family, const fs::path& root = unified_test::builtRoot()) {
    auto manager = std::make_unique<UnifiedAsrManager>(std::nullopt, configOf(family));
    manager->loadModels(folderOf(family, root));
    return manager;
}

// A seeded script padded with silence to exactly `samples`.
korvane::test::ToneScript scriptOf(const Family& family, std::uint64_t seed, std::int64_t samples) {
    auto script = unified_test::script(family.promptId(), seed, static_cast<double>(samples) / second);
    script.utterance.samples.resize(static_cast<std::size_t>(samples), 0.0f);
    return script;
}

std::vector<std::int64_t> idsOf(const std::vector<WindowToken>& tokens) {
    std::vector<std::int64_t> ids;
    for (const auto& token : tokens) ids.push_back(token.token);
    return ids;
}

std::vector<std::int64_t> framesOf(const std::vector<WindowToken>& tokens) {
    std::vector<std::int64_t> frames;
    for (const auto& token : tokens) frames.push_back(token.timestamp);
    return frames;
}

std::string textOf(const Family& family, const std::vector<std::int64_t>& ids) {
    return Tokenizer(folderOf(family) / family.vocab()).decode(ids);
}

TEST(UnifiedBatchLayoutTest, WindowsOfFifteenSecondsOverlapByTwo) {
    const UnifiedBatchLayout layout{UnifiedConfig{}};
    EXPECT_EQ(layout.windowSamples(), 239360);
    EXPECT_EQ(layout.overlapSamples(), 32000);
    EXPECT_EQ(layout.strideSamples(), 207360);
    EXPECT_EQ(layout.blockSamples(), 240000);
    const std::vector<std::pair<std::int64_t, std::vector<std::int64_t>>> plans{
        {0, {}},
        {1, {0}},
        {160000, {0}},
        // The second window would hold nothing but overlap.
        {238400, {0}},
        {239360, {0}},
        {256000, {0, 207360}},
        {480000, {0, 207360, 414720}},
    };
    for (const auto& [total, starts] : plans) EXPECT_EQ(layout.windowStarts(total), starts) << total;

    // Frames that leave less than 4 s to a window overlap by half of it.
    UnifiedConfig coarse;
    coarse.frameSamples = 80000;
    const UnifiedBatchLayout wide{coarse};
    EXPECT_EQ(wide.windowSamples(), 240000);
    EXPECT_EQ(wide.overlapSamples(), 0);
    EXPECT_EQ(wide.windowStarts(480001), (std::vector<std::int64_t>{0, 240000, 480000}));
}

TEST(UnifiedAsrManagerTest, TokenTimingsClipAtTheNextStartAndAtTheAudioEnd) {
    const Tokenizer vocabulary(std::map<std::string, std::string>{{"5", "\u2581hello"}, {"6", "lo"}, {"7", "x"}});
    struct Case {
        std::vector<WindowToken> tokens;
        std::optional<double> audio;
        std::vector<std::pair<double, double>> times;
    };
    const std::vector<Case> cases{
        // The first of two tokens at one frame ends where it starts.
        {{{5, 10, 0.5f, 0}, {6, 10, 0.6f, 0}}, 2.0, {{0.8, 0.8}, {0.8, 0.88}}},
        {{{5, 10, 0.5f, 0}, {6, 12, 0.6f, 0}}, 2.0, {{0.8, 0.88}, {0.96, 1.04}}},
        // The last token ends with the audio.
        {{{5, 10, 0.5f, 0}, {6, 12, 0.6f, 0}}, 1.0, {{0.8, 0.88}, {0.96, 1.0}}},
        {{{5, 12, 0.5f, 0}}, std::nullopt, {{0.96, 1.04}}},
        // Never before its own start; unknown ids are skipped.
        {{{99, 3, 0.5f, 0}, {7, 12, 0.5f, 0}}, 0.5, {{0.96, 0.96}}},
        {{}, 1.0, {}},
    };
    for (const Case& c : cases) {
        const auto timings = UnifiedAsrManager::makeTokenTimings(c.tokens, vocabulary, c.audio, 0.08);
        ASSERT_EQ(timings.size(), c.times.size());
        for (std::size_t index = 0; index < timings.size(); ++index) {
            EXPECT_NEAR(timings[index].startTime, c.times[index].first, 1e-12);
            EXPECT_NEAR(timings[index].endTime, c.times[index].second, 1e-12);
        }
    }
    const auto timings =
        UnifiedAsrManager::makeTokenTimings({{5, 1, 0.25f, 0}, {6, 2, 0.75f, 0}}, vocabulary, std::nullopt, 0.08);
    EXPECT_EQ(timings[0].token, " hello");
    EXPECT_EQ(timings[0].tokenId, 5);
    EXPECT_EQ(timings[0].confidence, 0.25f);
    EXPECT_EQ(timings[1].token, "lo");
}

// Both families come from their own repository through the hub into the
// default models root, then offline without a request; the decoder and
// joint run on the CPU, the int8 encoder off the GPU.
TEST(UnifiedAsrManagerTest, LoadsThroughTheHubThenOfflineOnItsComputeUnits) {
    testing::ServedModelsRoot served("unused");
    for (const Family& family : {Family::parakeetEnglish(), german}) {
        served.registry.serveFolder(family.repo(), folderOf(family));
    }
    for (const Family& family : {Family::parakeetEnglish(), german}) {
        SCOPED_TRACE(family.displayName());
        const auto script = scriptOf(family, 41, 12 * second);
        const auto expected = unified_test::idsOf(family.promptId(), script.utterance);
        {
            platform::ml::MLModelLoadRecorder recorder;
            UnifiedAsrManager manager(std::nullopt, configOf(family));
            EXPECT_EQ(manager.displayName(), family.displayName() + " (offline 15s batch)");
            const auto before = served.registry.fileRequests();
            manager.loadModels();
            EXPECT_GT(served.registry.fileRequests(), before);
            EXPECT_TRUE(fs::exists(served.root / folderName(family.repo()) /
                                   family.offlineEncoderFile(UnifiedEncoderPrecision::int8)));
            const auto encoder = recorder.recordsOf(family.offlineEncoderFile(UnifiedEncoderPrecision::int8));
            ASSERT_EQ(encoder.size(), 1u);
            EXPECT_EQ(encoder[0].computeUnits, MLComputeUnits::cpuAndNeuralEngine);
            EXPECT_TRUE(encoder[0].allowLowPrecisionAccumulationOnGPU);
            for (const std::string& bundle : {family.decoderFile(), family.jointDecisionFile()}) {
                const auto records = recorder.recordsOf(bundle);
                ASSERT_EQ(records.size(), 1u) << bundle;
                EXPECT_EQ(records[0].computeUnits, MLComputeUnits::cpuOnly) << bundle;
            }
            EXPECT_EQ(manager.transcribe(script.utterance.samples), textOf(family, expected));
        }

        const auto requests = served.registry.fileRequests();
        testing::ScopedOfflineMode offline{true};
        for (const auto precision : {UnifiedEncoderPrecision::int8, UnifiedEncoderPrecision::fp16}) {
            platform::ml::MLModelLoadRecorder recorder;
            UnifiedAsrManager again(std::nullopt, configOf(family), precision);
            platform::ml::MLModelConfiguration everything;
            everything.setComputeUnits(MLComputeUnits::all);
            if (precision == UnifiedEncoderPrecision::int8) {
                again.loadModels(std::nullopt, everything);
                EXPECT_EQ(again.mlConfiguration().computeUnits(), MLComputeUnits::all);
            } else {
                // The float encoder is not in the downloaded set: it comes
                // from a complete folder.
                again.setMlConfiguration(everything);
                again.loadModels(folderOf(family));
            }
            const auto encoder = recorder.recordsOf(family.offlineEncoderFile(precision));
            ASSERT_EQ(encoder.size(), 1u);
            EXPECT_EQ(encoder[0].computeUnits, precision == UnifiedEncoderPrecision::int8
                                                   ? MLComputeUnits::cpuAndNeuralEngine
                                                   : MLComputeUnits::all);
            EXPECT_EQ(again.transcribe(script.utterance.samples), textOf(family, expected));
        }
        EXPECT_EQ(served.registry.fileRequests(), requests);
    }
    const auto messages = served.log.messages("UnifiedOffline");
    ASSERT_GE(messages.size(), 2u);
    EXPECT_EQ(messages[0], "Loading Parakeet Unified 0.6B offline CoreML models from " +
                               (served.root / folderName(Repo::parakeetUnified)).string() + "...");
    EXPECT_EQ(messages[1], "Parakeet Unified 0.6B offline models loaded (15 s window, 2 s overlap).");
}

class UnifiedAsrManagerScriptTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        english = loaded(Family::parakeetEnglish()).release();
        multilingual = loaded(german).release();
    }
    static void TearDownTestSuite() {
        delete english;
        delete multilingual;
    }
    static UnifiedAsrManager& managerOf(const Family& family) { return family == german ? *multilingual : *english; }

    static inline UnifiedAsrManager* english = nullptr;
    static inline UnifiedAsrManager* multilingual = nullptr;
};

// Scripts over each family's whole vocabulary, of lengths that make one,
// two and three windows, come back token for token at their own frames.
TEST_F(UnifiedAsrManagerScriptTest, RandomScriptsOfEveryWindowPlanReadBackExactly) {
    for (const Family& family : {Family::parakeetEnglish(), german}) {
        for (const std::int64_t length : {160000, 238400, 256000, 480000, 720000}) {
            for (const std::uint64_t seed : {1u, 2u}) {
                const auto script = scriptOf(family, seed * 1000 + static_cast<std::uint64_t>(length / second), length);
                SCOPED_TRACE(family.displayName() + ", " + std::to_string(length) + " samples, " +
                             script.description());
                const auto ids = unified_test::idsOf(family.promptId(), script.utterance);
                const auto tokens = managerOf(family).decodeWindows(script.utterance.samples);
                EXPECT_EQ(idsOf(tokens), ids);
                EXPECT_EQ(framesOf(tokens), unified_test::framesOf(script.utterance));
                const auto result = managerOf(family).transcribeWithTimings(script.utterance.samples);
                EXPECT_EQ(result.text, textOf(family, ids));
                ASSERT_EQ(result.tokenTimings.size(), ids.size());
                for (std::size_t index = 0; index < ids.size(); ++index) {
                    EXPECT_EQ(result.tokenTimings[index].tokenId, ids[index]);
                    EXPECT_NEAR(result.tokenTimings[index].startTime,
                                static_cast<double>(script.utterance.truth[index].frame) * 0.08, 1e-9);
                }
            }
        }
    }
}

// Words spoken where two windows overlap are heard by both and written once.
TEST_F(UnifiedAsrManagerScriptTest, ABurstInsideTheOverlapComesOnce) {
    const auto& vocabulary = UnifiedModelSet::jointVocabulary();
    std::vector<int> slots;
    const std::size_t step = vocabulary.tokens().size() / 3;
    for (std::size_t index = 0; index < 3; ++index) slots.push_back(vocabulary.tokens()[index * step].slot);
    for (const double lead : {13.0, 13.25, 13.45}) {
        korvane::tone::ToneSpeechOptions options;
        options.leadingSilence = lead;
        options.totalSamples = 20 * second;
        const auto utterance = korvane::tone::ToneSynthesiser::speakSlots(slots, options);
        ASSERT_GE(utterance.truth.front().startSample, 207360);
        ASSERT_LT(utterance.truth.back().startSample + utterance.truth.back().frames * 1280, 239360);
        const auto tokens = english->decodeWindows(utterance.samples);
        EXPECT_EQ(idsOf(tokens), unified_test::idsOf(std::nullopt, utterance)) << lead;
        EXPECT_EQ(framesOf(tokens), unified_test::framesOf(utterance)) << lead;
    }
}

// The multilingual family hears the tones through its language's prompt:
// another language's prompt names other tokens.
TEST_F(UnifiedAsrManagerScriptTest, TheLanguagePromptChoosesTheTokens) {
    const auto script = scriptOf(german, 77, 20 * second);
    const auto english = loaded(Family::nemotronMultilingual(NemotronUnifiedLanguage::en));
    const auto tokens = english->decodeWindows(script.utterance.samples);
    EXPECT_EQ(idsOf(tokens), unified_test::idsOf(0, script.utterance));
    EXPECT_NE(idsOf(tokens), unified_test::idsOf(9, script.utterance));
}

TEST_F(UnifiedAsrManagerScriptTest, DetailedResultsReportTheDecodedTokens) {
    const ASRResult empty = english->transcribeDetailed({});
    EXPECT_EQ(empty.text, "");
    EXPECT_EQ(empty.confidence, 0.1f);
    EXPECT_EQ(empty.duration, 0.0);
    EXPECT_EQ(empty.tokenTimings, std::vector<TokenTiming>{});
    EXPECT_FALSE(empty.ctcDetectedTerms || empty.ctcAppliedTerms || empty.ctcReplacements || empty.performanceMetrics);

    const auto script = scriptOf(Family::parakeetEnglish(), 5, 18 * second);
    const ASRResult result = english->transcribeDetailed(script.utterance.samples);
    EXPECT_EQ(result.text, textOf(Family::parakeetEnglish(), unified_test::idsOf(std::nullopt, script.utterance)));
    EXPECT_EQ(result.duration, 18.0);
    EXPECT_GE(result.processingTime, 0.0);
    ASSERT_TRUE(result.tokenTimings);
    ASSERT_FALSE(result.tokenTimings->empty());
    float sum = 0;
    for (const auto& timing : *result.tokenTimings) sum += timing.confidence;
    EXPECT_EQ(result.confidence, std::clamp(sum / static_cast<float>(result.tokenTimings->size()), 0.1f, 1.0f));
    EXPECT_GT(result.confidence, 0.5f);
    EXPECT_LE(result.tokenTimings->back().endTime, 18.0);

    // A joint that gives no probability: every token counts 0, the result 0.1.
    const auto quiet = loaded(Family::parakeetEnglish(), unified_test::variantsRoot() / "without-token-prob");
    const ASRResult unsure = quiet->transcribeDetailed(script.utterance.samples);
    EXPECT_EQ(unsure.text, result.text);
    EXPECT_EQ(unsure.confidence, 0.1f);
    for (const auto& timing : *unsure.tokenTimings) EXPECT_EQ(timing.confidence, 0.0f);

    // Half-precision outputs read as the float ones.
    const auto half = loaded(Family::parakeetEnglish(), unified_test::variantsRoot() / "half-outputs");
    EXPECT_EQ(half->transcribe(script.utterance.samples), result.text);

    // Word marks alone: tokens heard surely, a text of blanks, confidence 0.1.
    const int mark = korvane::tools::CtcModelSet::idOf("\u2581");
    const auto marks = korvane::tools::CtcModelSet::speakIds({mark, mark, mark});
    const ASRResult blank = english->transcribeDetailed(marks.samples);
    ASSERT_TRUE(blank.tokenTimings);
    ASSERT_EQ(blank.tokenTimings->size(), 3u);
    for (const auto& timing : *blank.tokenTimings) EXPECT_GT(timing.confidence, 0.5f);
    EXPECT_EQ(blank.text.find_first_not_of(' '), std::string::npos) << blank.text;
    EXPECT_EQ(blank.confidence, 0.1f);
}

std::vector<platform::PCMBuffer> buffersOf(const std::vector<float>& samples, std::size_t size) {
    std::vector<platform::PCMBuffer> buffers;
    for (std::size_t at = 0; at < samples.size(); at += size) {
        const std::size_t count = std::min(size, samples.size() - at);
        buffers.push_back(
            platform::PCMBuffer::mono(std::vector<float>(samples.begin() + static_cast<std::ptrdiff_t>(at),
                                                         samples.begin() + static_cast<std::ptrdiff_t>(at + count)),
                                      16000.0));
    }
    return buffers;
}

// Appends of any size, then finish(), equal one transcription of the audio.
TEST_F(UnifiedAsrManagerScriptTest, TheLiveFormEqualsOneTranscription) {
    UnifiedAsrManager manager(std::nullopt, configOf(Family::parakeetEnglish()));
    std::vector<std::string> heard;
    manager.setPartialTranscriptCallback([&](const std::string& text) { heard.push_back(text); });
    EXPECT_THROW(manager.finish(), ASRError);
    manager.loadModels(folderOf(Family::parakeetEnglish()));

    // Nothing appended: the empty text, stored and handed to the callback.
    EXPECT_EQ(manager.finish(), "");
    EXPECT_EQ(heard, std::vector<std::string>{""});

    const auto script = scriptOf(Family::parakeetEnglish(), 9, 33 * second);
    const std::string expected = english->transcribe(script.utterance.samples);
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(manager.transcribe(platform::PCMBuffer::mono(script.utterance.samples, 16000.0)), expected);
    for (const std::size_t size : {std::size_t{997}, std::size_t{16000}, std::size_t{240000}}) {
        heard.clear();
        for (const auto& buffer : buffersOf(script.utterance.samples, size)) {
            manager.appendAudio(buffer);
            manager.processBufferedAudio();
        }
        EXPECT_TRUE(heard.empty());
        EXPECT_EQ(manager.bufferedSampleCount(), script.utterance.samples.size());
        EXPECT_EQ(manager.finish(), expected) << size;
        EXPECT_EQ(heard, std::vector<std::string>{expected});
        EXPECT_EQ(manager.getPartialTranscript(), expected);
        EXPECT_EQ(manager.bufferedSampleCount(), 0u);
    }

    manager.appendAudio(buffersOf(script.utterance.samples, 16000).front());
    manager.reset();
    EXPECT_EQ(manager.getPartialTranscript(), "");
    EXPECT_EQ(manager.bufferedSampleCount(), 0u);

    // cleanup() drops the models only: the callback stays, and a load
    // brings the recogniser back.
    manager.cleanup();
    EXPECT_THROW(manager.transcribe(script.utterance.samples), ASRError);
    manager.loadModels(folderOf(Family::parakeetEnglish()));
    heard.clear();
    for (const auto& buffer : buffersOf(script.utterance.samples, 48000)) manager.appendAudio(buffer);
    EXPECT_EQ(manager.finish(), expected);
    EXPECT_EQ(heard, std::vector<std::string>{expected});
}

// Audio appended while finish() transcribes stays for the next finish().
TEST_F(UnifiedAsrManagerScriptTest, FinishRemovesOnlyTheAudioItTranscribed) {
    UnifiedAsrManager manager(std::nullopt, configOf(Family::parakeetEnglish()));
    manager.loadModels(folderOf(Family::parakeetEnglish()));
    const auto script = scriptOf(Family::parakeetEnglish(), 12, 20 * second);
    const auto buffers = buffersOf(script.utterance.samples, 160);
    const std::size_t head = buffers.size() / 2;
    for (std::size_t index = 0; index < head; ++index) manager.appendAudio(buffers[index]);

    std::atomic<bool> finished{false};
    std::atomic<std::size_t> appended{head};
    std::thread feeder([&] {
        // The rest trickles in while finish() runs, and after.
        while (appended < buffers.size()) {
            manager.appendAudio(buffers[appended]);
            ++appended;
            if (!finished) std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    const std::string first = manager.finish();
    finished = true;
    feeder.join();
    const std::size_t left = manager.bufferedSampleCount();
    // finish() took its samples when it began, which a thread kept adding to.
    EXPECT_GT(left, 0u);
    EXPECT_LE(left, script.utterance.samples.size() - head * 160);
    const std::size_t taken = script.utterance.samples.size() - left;
    const std::vector<float> front(script.utterance.samples.begin(),
                                   script.utterance.samples.begin() + static_cast<std::ptrdiff_t>(taken));
    const std::vector<float> back(script.utterance.samples.begin() + static_cast<std::ptrdiff_t>(taken),
                                  script.utterance.samples.end());
    EXPECT_EQ(first, english->transcribe(front));
    EXPECT_EQ(manager.finish(), english->transcribe(back));
}

// Hostile calls: audio holding a NaN, an infinity or a sample past the
// SDK's bound is refused at every entry before any model runs, nothing of it
// is kept, and the recogniser then reads a clean script back exactly; a
// stream refused mid-way and continued equals one transcription.
TEST_F(UnifiedAsrManagerScriptTest, UnusableAudioIsRefusedAtEveryEntry) {
    const auto script = scriptOf(german, 31, 14 * second);
    const std::string expected = multilingual->transcribe(script.utterance.samples);
    ASSERT_EQ(expected, textOf(german, unified_test::idsOf(german.promptId(), script.utterance)));
    UnifiedAsrManager manager(std::nullopt, configOf(german));
    manager.loadModels(folderOf(german));
    const auto buffers = buffersOf(script.utterance.samples, 16000);
    for (const float value : cache_aware_test::unusableValues()) {
        SCOPED_TRACE(value);
        std::vector<float> spoiled = script.utterance.samples;
        spoiled[spoiled.size() / 2] = value;
        const platform::PCMBuffer spoiledBuffer = platform::PCMBuffer::mono(spoiled, 16000.0);
        platform::ml::MLPredictionTally tally;
        for (const auto& call : std::vector<std::function<void()>>{
                 [&] { manager.transcribe(spoiled); },
                 [&] { manager.transcribe(spoiledBuffer); },
                 [&] { manager.transcribeWithTimings(spoiled); },
                 [&] { manager.transcribeDetailed(spoiled); },
                 [&] { manager.decodeWindows(spoiled); },
             })
            cache_aware_test::expectUnusableRefused(call);
        EXPECT_EQ(tally.count(german.offlineEncoderFile(UnifiedEncoderPrecision::int8)), 0);

        for (std::size_t index = 0; index < buffers.size(); ++index) {
            if (index == 7) {
                cache_aware_test::expectUnusableRefused(
                    [&] { manager.appendAudio(cache_aware_test::bufferHolding(value, index % 2 == 0)); });
                EXPECT_EQ(manager.bufferedSampleCount(), 7u * 16000);
            }
            manager.appendAudio(buffers[index]);
        }
        EXPECT_EQ(manager.finish(), expected);
        EXPECT_EQ(manager.transcribe(script.utterance.samples), expected);
    }
}

// A configuration without a blank of its own, however it was built, takes
// the blank of the family it holds when the recogniser reads it: given the
// multilingual family afterwards, it decodes with that family's blank.
TEST_F(UnifiedAsrManagerScriptTest, AConfigurationGivenItsFamilyLaterDecodesWithItsBlank) {
    const Family parakeet = Family::parakeetEnglish();
    const auto script = scriptOf(german, 41, 8 * second);
    const auto ids = unified_test::idsOf(german.promptId(), script.utterance);
    struct Case {
        const char* built;
        UnifiedConfig config;
    };
    for (Case item :
         {Case{"empty", UnifiedConfig{}}, Case{"live", UnifiedConfig::live(parakeet, 13, 13)},
          Case{"make", UnifiedConfig::make(70, 13, 13, 16000, 1280, 128, 2, 640, std::nullopt, 10, true, parakeet)}}) {
        SCOPED_TRACE(item.built);
        item.config.family = german;
        UnifiedAsrManager manager(std::nullopt, item.config);
        manager.loadModels(folderOf(german));
        const auto tokens = manager.decodeWindows(script.utterance.samples);
        EXPECT_EQ(idsOf(tokens), ids);
        EXPECT_EQ(framesOf(tokens), unified_test::framesOf(script.utterance));
        EXPECT_EQ(manager.transcribe(script.utterance.samples), textOf(german, ids));
    }
}

// A mel band count past the front end's FFT bins is refused by name at load
// by both recognisers, before a filter bank is sized from it or the count
// is narrowed (2^32 + 128 would otherwise run as 128 bands). A manager's
// configuration is fixed when it is made, so the refused ones cannot load
// again: recognisers made and loaded the same way with the set's own count
// load the same folder and read a script back exactly, each through its own
// decode, so the bound holds back no count the set runs on.
TEST_F(UnifiedAsrManagerScriptTest, MelBandCountsPastTheFrontEndAreRefusedAtLoad) {
    const Family family = Family::parakeetEnglish();
    const auto script = scriptOf(family, 43, 8 * second);
    struct Managers {
        std::unique_ptr<UnifiedAsrManager> offline;
        std::unique_ptr<StreamingUnifiedAsrManager> streaming;
    };
    const auto managersWith = [&](std::int64_t bands) {
        UnifiedConfig config = configOf(family);
        config.melFeatures = bands;
        return Managers{
            std::make_unique<UnifiedAsrManager>(std::nullopt, config),
            std::make_unique<StreamingUnifiedAsrManager>(std::nullopt, config, UnifiedEncoderPrecision::int8)};
    };
    const auto loadsOf = [&](const Managers& managers) {
        return std::vector<std::function<void()>>{[&] { managers.offline->loadModels(folderOf(family)); },
                                                  [&] { managers.streaming->loadModels(folderOf(family)); }};
    };
    for (const std::int64_t bands :
         {std::int64_t{258}, std::int64_t{2147483647}, std::int64_t{1} << 32, (std::int64_t{1} << 32) + 128}) {
        SCOPED_TRACE(bands);
        const Managers refusing = managersWith(bands);
        for (const auto& load : loadsOf(refusing)) {
            try {
                load();
                ADD_FAILURE() << "accepted";
            } catch (const ASRError& error) {
                EXPECT_EQ(std::string(error.what()),
                          "ASR processing failed: Invalid UnifiedConfig.melFeatures: must be at most 257, got " +
                              std::to_string(bands));
            }
        }
    }

    const Managers clean = managersWith(configOf(family).melFeatures);
    for (const auto& load : loadsOf(clean)) load();
    const auto tokens = clean.offline->decodeWindows(script.utterance.samples);
    EXPECT_EQ(idsOf(tokens), unified_test::idsOf(std::nullopt, script.utterance));
    EXPECT_EQ(framesOf(tokens), unified_test::framesOf(script.utterance));
    cache_aware_test::feed(
        script.utterance.samples, 16000,
        [&](const platform::PCMBuffer& buffer) { clean.streaming->appendAudio(buffer); },
        [&] { clean.streaming->processBufferedAudio(); });
    clean.streaming->finish();
    std::vector<std::int64_t> ids;
    std::vector<std::int64_t> frames;
    for (const TokenTiming& timing : clean.streaming->consumeTokenTimings()) {
        ids.push_back(timing.tokenId);
        frames.push_back(std::llround(timing.startTime / 0.08));
    }
    EXPECT_EQ(ids, unified_test::idsOf(std::nullopt, script.utterance));
    EXPECT_EQ(frames, unified_test::framesOf(script.utterance));
}

// Two finish() calls at once: each transcribes what it found buffered, the
// second removes only what the first left, and the buffer ends empty.
TEST_F(UnifiedAsrManagerScriptTest, ConcurrentFinishCallsRemoveTheBufferOnce) {
    const Family family = Family::parakeetEnglish();
    UnifiedAsrManager manager(std::nullopt, configOf(family));
    manager.loadModels(folderOf(family));
    const auto script = scriptOf(family, 37, 20 * second);
    const std::string expected = english->transcribe(script.utterance.samples);
    ASSERT_FALSE(expected.empty());
    for (const auto& buffer : buffersOf(script.utterance.samples, 32000)) manager.appendAudio(buffer);

    std::string first;
    std::string second;
    std::thread secondCall;
    {
        platform::ml::MLPredictionHold hold(family.offlineEncoderFile(UnifiedEncoderPrecision::int8));
        std::thread firstCall([&] { first = manager.finish(); });
        ASSERT_TRUE(hold.waitUntilHeld());
        // The second call takes its samples at once and then waits for the
        // first transcription to end.
        secondCall = std::thread([&] { second = manager.finish(); });
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        hold.release();
        firstCall.join();
    }
    secondCall.join();
    EXPECT_EQ(first, expected);
    EXPECT_EQ(second, expected);
    EXPECT_EQ(manager.bufferedSampleCount(), 0u);
    EXPECT_EQ(manager.finish(), "");
}

// A failing window fails the transcription and keeps the buffer; the next
// finish() gives the whole text. A failed load keeps the models held.
TEST_F(UnifiedAsrManagerScriptTest, FailuresChangeNothing) {
    const Family family = Family::parakeetEnglish();
    UnifiedAsrManager manager(std::nullopt, configOf(family));
    EXPECT_THROW(manager.transcribe(std::vector<float>(16000, 0.0f)), ASRError);
    manager.loadModels(folderOf(family));
    const auto script = scriptOf(family, 23, 30 * second);
    const std::string expected = english->transcribe(script.utterance.samples);
    for (const auto& buffer : buffersOf(script.utterance.samples, 32000)) manager.appendAudio(buffer);
    for (const std::string& bundle :
         {family.offlineEncoderFile(UnifiedEncoderPrecision::int8), family.jointDecisionFile(), family.decoderFile()}) {
        platform::ml::MLPredictionFault fault(bundle, 1);
        EXPECT_ANY_THROW(manager.finish()) << bundle;
        EXPECT_TRUE(fault.fired());
        EXPECT_EQ(manager.bufferedSampleCount(), script.utterance.samples.size());
        EXPECT_EQ(manager.getPartialTranscript(), "");
    }

    platform::ml::testing::ScratchFolder scratch;
    const fs::path broken = scratch / "broken";
    fs::copy(folderOf(family), broken, fs::copy_options::recursive);
    fs::remove_all(broken / family.jointDecisionFile());
    EXPECT_ANY_THROW(manager.loadModels(broken));
    std::ofstream(broken / family.vocab(), std::ios::trunc) << "[1, 2";
    fs::copy(folderOf(family) / family.jointDecisionFile(), broken / family.jointDecisionFile(),
             fs::copy_options::recursive);
    EXPECT_THROW(manager.loadModels(broken), TokenizerError);
    {
        testing::LogCapture log;
        fs::remove_all(broken / family.offlineEncoderFile(UnifiedEncoderPrecision::int8));
        EXPECT_ANY_THROW(manager.loadModels(broken));
        EXPECT_TRUE(log.contains("int8 unified encoder failed to load. On some A-series chips", "UnifiedOffline"));
    }
    EXPECT_EQ(manager.finish(), expected);

    // A configuration the recogniser cannot run is refused by name.
    UnifiedConfig wide = configOf(family);
    wide.frameSamples = 15 * 16000 + 1;
    UnifiedAsrManager refused(std::nullopt, wide);
    for (const auto& call : std::vector<std::function<void()>>{[&] { refused.loadModels(folderOf(family)); },
                                                               [&] { refused.transcribe(script.utterance.samples); }}) {
        try {
            call();
            ADD_FAILURE() << "accepted";
        } catch (const ASRError& error) {
            EXPECT_EQ(error.kind(), ASRError::Kind::processingFailed);
            EXPECT_NE(std::string(error.what()).find("frameSamples"), std::string::npos) << error.what();
        }
    }
}

// An "encoder_length" below 0 or beyond the encoder's frames is held to
// them: a 10 s recording's one window decodes none or all 188 frames.
TEST(UnifiedAsrManagerTest, EncoderLengthsOutsideTheOutputAreClamped) {
    platform::ml::testing::ScratchFolder scratch;
    const Family english = Family::parakeetEnglish();
    for (const auto& [length, frames] : {std::pair{-5, 0}, std::pair{1000000, 188}}) {
        SCOPED_TRACE(length);
        UnifiedAsrManager manager(std::nullopt, configOf(english));
        manager.loadModels(unified_test::englishSetWithEncoderLength(scratch / std::to_string(length), length));
        platform::ml::MLPredictionTally tally;
        EXPECT_EQ(manager.transcribe(std::vector<float>(10 * second, 0.0f)), "");
        EXPECT_EQ(tally.count(english.jointDecisionFile()), frames);
    }
}

// A configuration either recogniser cannot run is refused before the hub
// is asked: the downloaded models stay as they are, nothing is fetched.
TEST(UnifiedAsrManagerTest, ARefusedConfigurationLeavesTheDownloadedModelsAlone) {
    const Family english = Family::parakeetEnglish();
    testing::ServedModelsRoot served(folderName(english.repo()));
    served.registry.serveFolder(english.repo(), folderOf(english));
    UnifiedAsrManager(std::nullopt, configOf(english)).loadModels();
    StreamingUnifiedAsrManager(std::nullopt, configOf(english), UnifiedEncoderPrecision::int8).loadModels();
    const auto requests = served.registry.fileRequests();
    const auto written = fs::last_write_time(served.folder / english.offlineEncoderFile(UnifiedEncoderPrecision::int8));

    UnifiedConfig wide = configOf(english);
    wide.frameSamples = 15 * 16000 + 1;
    UnifiedAsrManager offline(std::nullopt, wide);
    StreamingUnifiedAsrManager streaming(std::nullopt, wide, UnifiedEncoderPrecision::int8);
    for (const auto& load :
         std::vector<std::function<void()>>{[&] { offline.loadModels(); }, [&] { streaming.loadModels(); }}) {
        try {
            load();
            ADD_FAILURE() << "accepted";
        } catch (const ASRError& error) {
            EXPECT_EQ(error.kind(), ASRError::Kind::processingFailed);
            EXPECT_NE(std::string(error.what()).find("frameSamples"), std::string::npos) << error.what();
        }
    }
    EXPECT_EQ(served.registry.fileRequests(), requests);
    EXPECT_EQ(fs::last_write_time(served.folder / english.offlineEncoderFile(UnifiedEncoderPrecision::int8)), written);
}

// The CTC set, served by the hub, hears the same pieces the unified set
// decodes. A term spelt otherwise than the decoded word replaces it in the
// offline results, once; a term heard as decoded is reported without a
// replacement.
TEST_F(UnifiedAsrManagerScriptTest, AVocabularyTermReplacesADecodedWordOnce) {
    platform::ml::testing::ScratchFolder scratch;
    std::optional<CtcModels> ctc;
    {
        testing::ServedRegistry registry;
        registry.serveFolder(Repo::parakeetCtc110m, testing::builtTransducerRoot() / folderName(Repo::parakeetCtc110m));
        testing::ScopedOfflineMode online(false);
        ctc = CtcModels::downloadAndLoad(scratch / folderName(Repo::parakeetCtc110m));
    }
    const CtcTokenizer tokenizer = CtcTokenizer::load(*ctc->directory);
    UnifiedAsrManager manager(std::nullopt, configOf(Family::parakeetEnglish()));
    manager.loadModels(folderOf(Family::parakeetEnglish()));
    CustomVocabularyContext vocabulary;
    vocabulary.terms.emplace_back("Kubernetes");
    testing::LogCapture log;
    manager.configureVocabularyBoosting(vocabulary, *ctc);
    EXPECT_TRUE(log.contains("Vocabulary boosting configured with 1 terms", "UnifiedOffline"));

    for (const std::string said : {"kubernets", "kubernetes"}) {
        SCOPED_TRACE(said);
        std::vector<int> ids;
        for (const std::string& word : {std::string("we"), std::string("use"), said, std::string("and"),
                                        std::string("the"), std::string("other"), std::string("one")}) {
            const auto pieces = tokenizer.encode(word);
            ids.insert(ids.end(), pieces.begin(), pieces.end());
        }
        korvane::tone::ToneSpeechOptions options;
        // A recording of two windows.
        options.leadingSilence = 6.0;
        options.wordPause = 0.4;
        options.totalSamples = 24 * second;
        const auto utterance = korvane::tools::CtcModelSet::speakIds(ids, options);
        const auto tokens = manager.decodeWindows(utterance.samples);
        ASSERT_EQ(idsOf(tokens), std::vector<std::int64_t>(ids.begin(), ids.end()));

        const ASRResult result = manager.transcribeDetailed(utterance.samples);
        EXPECT_EQ(result.text,
                  said == "kubernets" ? "we use Kubernetes and the other one" : "we use kubernetes and the other one");
        EXPECT_EQ(result.ctcDetectedTerms, std::vector<std::string>{"Kubernetes"});
        if (said == "kubernets") {
            EXPECT_EQ(result.ctcAppliedTerms, std::vector<std::string>{"Kubernetes"});
            ASSERT_TRUE(result.ctcReplacements);
            ASSERT_EQ(result.ctcReplacements->size(), 1u);
            EXPECT_EQ(result.ctcReplacements->front().originalWord, "kubernets");
            EXPECT_TRUE(result.ctcReplacements->front().shouldReplace);
        } else {
            EXPECT_FALSE(result.ctcAppliedTerms);
            EXPECT_FALSE(result.ctcReplacements);
        }
        EXPECT_EQ(manager.transcribe(utterance.samples), result.text);
        // The timings stay those of the decoded tokens.
        const auto timed = manager.transcribeWithTimings(utterance.samples);
        EXPECT_EQ(timed.text, result.text);
        EXPECT_EQ(timed.tokenTimings, *result.tokenTimings);
        EXPECT_EQ(timed.tokenTimings.size(), ids.size());
    }
}

// A burst that starts in the second half of a window's last frame, after
// silence, is heard whole only by the next window: it takes that window's
// frame, alone and as the first of a run of repeats.
TEST_F(UnifiedAsrManagerScriptTest, ABurstTheWindowEndCutsTakesTheFrameOfTheNextWindow) {
    const auto& vocabulary = UnifiedModelSet::jointVocabulary();
    const int slot = vocabulary.tokens()[5].slot;
    const int other = vocabulary.tokens()[9].slot;
    for (const std::int64_t windowEnd : {187, 349, 511}) {
        for (const std::int64_t offset : {700, 1000, 1250}) {
            for (const auto& slots : {std::vector<int>{slot, other}, std::vector<int>{slot, slot, slot, other}}) {
                korvane::tone::ToneSpeechOptions options;
                options.leadingSilence = 0;
                options.startOffset = (windowEnd - 1) * 1280 + offset;
                options.amplitude = 0.05;
                options.totalSamples = 45 * second;
                const auto utterance = korvane::tone::ToneSynthesiser::speakSlots(slots, options);
                ASSERT_EQ(utterance.truth.front().frame, windowEnd);
                const auto tokens = english->decodeWindows(utterance.samples);
                SCOPED_TRACE("window end " + std::to_string(windowEnd) + ", offset " + std::to_string(offset) + ", " +
                             std::to_string(slots.size()) + " tokens");
                EXPECT_EQ(idsOf(tokens), unified_test::idsOf(std::nullopt, utterance));
                EXPECT_EQ(framesOf(tokens), unified_test::framesOf(utterance));
            }
        }
    }
}

// Scripts crowded around every window edge of 45 s (four windows): a token
// the left window's end cuts, or the right window's start, comes back once,
// at the frame of its burst, also when it sits in a run of its own repeats.
class UnifiedSeamScriptTest : public UnifiedAsrManagerScriptTest,
                              public ::testing::WithParamInterface<std::uint64_t> {};

TEST_P(UnifiedSeamScriptTest, EveryTokenAtEveryEdgeComesBackOnceAtItsFrame) {
    const std::int64_t total = 45 * second;
    korvane::test::SeamScriptOptions options;
    options.totalSamples = total;
    const UnifiedBatchLayout layout{configOf(Family::parakeetEnglish())};
    for (const std::int64_t start : layout.windowStarts(total)) {
        if (start > 0) options.edges.push_back(start);
        if (start + layout.windowSamples() < total) options.edges.push_back(start + layout.windowSamples());
    }
    ASSERT_EQ(options.edges.size(), 6u);
    // The unified sets rebuild the raw mel from digital silence: no noise.
    options.maxPause = 4.0;
    for (const Family& family : {Family::parakeetEnglish(), german}) {
        const auto vocabulary = UnifiedModelSet::vocabularyFor(family.promptId());
        std::vector<int> slots;
        for (const auto& token : vocabulary.tokens()) slots.push_back(token.slot);
        const auto script = korvane::test::seamToneScript(GetParam(), slots, options);
        SCOPED_TRACE(family.displayName() + ", " + script.description());
        const auto ids = unified_test::idsOf(family.promptId(), script.utterance);
        const auto result = managerOf(family).transcribeWithTimings(script.utterance.samples);
        EXPECT_EQ(result.text, textOf(family, ids));
        std::vector<std::int64_t> gotIds;
        std::vector<std::int64_t> gotFrames;
        for (const auto& timing : result.tokenTimings) {
            gotIds.push_back(timing.tokenId);
            gotFrames.push_back(std::llround(timing.startTime / 0.08));
        }
        EXPECT_EQ(gotIds, ids);
        EXPECT_EQ(gotFrames, unified_test::framesOf(script.utterance));
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, UnifiedSeamScriptTest, ::testing::Values(1, 2, 3, 4, 5, 6),
                         [](const auto& info) { return "seed" + std::to_string(info.param); });

}  // namespace
}  // namespace sonvex
