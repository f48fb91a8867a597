// The unified streaming recogniser on the unified tone sets: loading
// through the hub, seeded random scripts at every latency and in both
// families, the window plans, buffer sizes and resets, and windows that fail
// or overlap.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <thread>

#include "CacheAwareToneSpeech.hpp"
#include "Platform/ML/MLModelLoadRecorder.hpp"
#include "Platform/ML/MLPredictionFault.hpp"
#include "Platform/Media/PCMBuffer.hpp"
#include "SonvexAudio/Core/Results/ASRError.hpp"
#include "SonvexAudio/StreamingRecognition/StreamingUnifiedAsrManager.hpp"
#include "SonvexAudio/StreamingRecognition/UnifiedMelExtractor.hpp"
#include "SonvexAudio/StreamingRecognition/UnifiedText.hpp"
#include "SonvexAudio/Transducer/Tokenizer.hpp"
#include "Tests/Support/HubNetwork/NetworkTestSupport.hpp"
#include "Tests/Support/HubNetwork/ServedRegistry.hpp"
#include "Tests/Support/Log/LogCapture.hpp"
#include "Tests/Support/ML/ModelFixtures.hpp"
#include "Tools/ToneSpeech/ToneSynthesiser.hpp"
#include "Tools/UnifiedModels/UnifiedModelSet.hpp"
#include "UnifiedToneSpeech.hpp"

namespace sonvex {
namespace {

namespace fs = std::filesystem;
using cache_aware_test::feed;
using korvane::tools::UnifiedModelSet;
using platform::ml::MLComputeUnits;
using Family = UnifiedModelFamily;

const Family english = Family::parakeetEnglish();
const Family german = Family::nemotronMultilingual(NemotronUnifiedLanguage::de);

// Chunk and right-context frame counts given to UnifiedConfig::live. They also name the encoder
// file: {13, 13} loads "70_13_13". The latencies the tests show fit (chunk + right) × 80 ms: {7,
// 1} displays as 640ms and {2, 2} gives 320 ms windows.
struct Latency {
    std::int64_t chunk;
    std::int64_t right;
};
// Every configuration here is run by the random-script test. {7, 1} is the only one whose right
// context is shorter than its chunk.
constexpr Latency latencies[] = {{13, 13}, {7, 7}, {2, 2}, {7, 1}};

fs::path folderOf(const Family& family, const fs::path& root = unified_test::builtRoot()) {
    return root / folderName(family.repo());
}

// Builds a manager with the default model configuration (nullopt) and the int8 encoder, then loads
// it from the built folder. Callers not naming a latency get 13/13.
std::unique_ptr<StreamingUnifiedAsrManager> loaded(const Family& family, Latency latency = {13, 13},
                                                   const fs::path& root = unified_test::builtRoot()) {
    auto manager = std::make_unique<StreamingUnifiedAsrManager>(
        std::nullopt, UnifiedConfig::live(family, latency.chunk, latency.right), UnifiedEncoderPrecision::int8);
    manager->loadModels(folderOf(family, root));
    return manager;
}

// Everything a run yields: the final text, token ids, token start frames and end times. The
// defaulted == lets two whole runs be compared field by field.
struct Heard {
    std::string text;
    std::vector<std::int64_t> ids;
    std::vector<std::int64_t> frames;
    std::vector<double> ends;
    bool operator==(const Heard&) const = default;
};

// Drains the manager's token timings through consume, so a second collect without new audio sees
// none. The later check after the second finish() relies on this.
Heard collect(StreamingUnifiedAsrManager& manager, std::string text) {
    Heard heard;
    heard.text = std::move(text);
    for (const TokenTiming& timing : manager.consumeTokenTimings()) {
        heard.ids.push_back(timing.tokenId);
        // Start times are multiples of the 0.08 s frame. llround absorbs floating error: 1.04 /
        // 0.08 comes out just under 13 and still rounds to frame 13.
        heard.frames.push_back(std::llround(timing.startTime / 0.08));
        heard.ends.push_back(timing.endTime);
    }
    return heard;
}

// Feeds `samples` in buffers of `size`, processing after each unless told
// not to, then finishes.
Heard speak(StreamingUnifiedAsrManager& manager, std::span<const float> samples, std::size_t size,
            bool processEach = true, bool wide = false) {
    // The third callback runs after each appended buffer. `wide` makes feed deliver converted
    // buffers, shown elsewhere as 48 kHz stereo, instead of 16 kHz mono.
    feed(
        samples, size, [&](const platform::PCMBuffer& buffer) { manager.appendAudio(buffer); },
        [&] {
            if (processEach) manager.processBufferedAudio();
        },
        wide);
    // finish() decodes whatever is still buffered before the timings are drained.
    std::string text = manager.finish();
    return collect(manager, std::move(text));
}

// Expected text is the truth tokens' pieces from the prompt's vocabulary, with tokenText turning
// each ▁ into a space. Trimming then drops the space a leading ▁ leaves at the front.
std::string textOf(const std::optional<int>& prompt, const korvane::tone::ToneUtterance& utterance) {
    const auto vocabulary = UnifiedModelSet::vocabularyFor(prompt);
    std::string text;
    for (const auto& token : utterance.truth) text += UnifiedText::tokenText(vocabulary.tokenOfSlot(token.slot)->piece);
    return UnifiedText::trimHorizontalSpace(text);
}

// Ids, frames and text are all compared. The script description is printed on failure so the seed
// and length can be rerun.
void expectScript(const Heard& heard, const std::optional<int>& prompt, const korvane::test::ToneScript& spoken) {
    EXPECT_EQ(heard.ids, unified_test::idsOf(prompt, spoken.utterance)) << spoken.description();
    EXPECT_EQ(heard.frames, unified_test::framesOf(spoken.utterance)) << spoken.description();
    EXPECT_EQ(heard.text, textOf(prompt, spoken.utterance)) << spoken.description();
}

class StreamingUnifiedTest : public ::testing::Test {
protected:
    platform::ml::testing::ScratchFolder scratch;
    testing::LogCapture log;
};

// The first load downloads from the served registry into a scratch XDG_DATA_HOME. The second load
// runs offline and must leave the registry's request count unchanged, so it reads only what the
// first stored.
TEST_F(StreamingUnifiedTest, BothFamiliesLoadThroughTheHubThenOffline) {
    testing::ServedRegistry registry;
    testing::ScopedOfflineMode online{false};
    testing::ScopedEnvironment data{"XDG_DATA_HOME", (scratch / "data").string()};
    for (const Family& family : {english, german}) registry.serveFolder(family.repo(), folderOf(family));
    for (const Family& family : {english, german}) {
        const auto spoken = unified_test::script(family.promptId(), 3, 6.0);
        StreamingUnifiedAsrManager manager(std::nullopt, UnifiedConfig::live(family, 7, 1),
                                           UnifiedEncoderPrecision::int8);
        EXPECT_EQ(manager.displayName(), family.displayName() + " (640ms)");
        // With no configuration given (nullopt), the manager falls back to CPU plus Neural Engine.
        EXPECT_EQ(manager.mlConfiguration().computeUnits(), MLComputeUnits::cpuAndNeuralEngine);
        manager.loadModels();
        expectScript(speak(manager, spoken.utterance.samples, 4000), family.promptId(), spoken);

        const auto requests = registry.fileRequests();
        testing::ScopedOfflineMode offline{true};
        StreamingUnifiedAsrManager again(std::nullopt, UnifiedConfig::live(family, 7, 1),
                                         UnifiedEncoderPrecision::int8);
        again.loadModels();
        EXPECT_EQ(registry.fileRequests(), requests);
        expectScript(speak(again, spoken.utterance.samples, 4000), family.promptId(), spoken);
    }
    EXPECT_TRUE(log.contains("Parakeet Unified 0.6B models loaded (latency 640ms).", "UnifiedStreaming"));
}

// Even when all compute units are requested, the int8 encoder is loaded on CPU plus Neural Engine,
// while fp16 keeps all. The decoder and joint bundles load once each on CPU only in both cases.
TEST_F(StreamingUnifiedTest, ComputeUnitsOfTheEncoderAndTheSingleStepModels) {
    platform::ml::MLModelConfiguration all;
    all.setComputeUnits(MLComputeUnits::all);
    for (const auto precision : {UnifiedEncoderPrecision::int8, UnifiedEncoderPrecision::fp16}) {
        platform::ml::MLModelLoadRecorder recorder;
        StreamingUnifiedAsrManager manager(all, UnifiedConfig::live(english, 13, 13), precision);
        manager.loadModels(folderOf(english));
        const auto encoder = recorder.recordsOf(english.streamingEncoderFile(precision, "70_13_13"));
        ASSERT_EQ(encoder.size(), 1u);
        EXPECT_EQ(encoder[0].computeUnits, precision == UnifiedEncoderPrecision::int8
                                               ? MLComputeUnits::cpuAndNeuralEngine
                                               : MLComputeUnits::all);
        for (const auto& bundle : {english.decoderFile(), english.jointDecisionFile()}) {
            const auto records = recorder.recordsOf(bundle);
            ASSERT_EQ(records.size(), 1u);
            EXPECT_EQ(records[0].computeUnits, MLComputeUnits::cpuOnly);
        }
    }
}

TEST_F(StreamingUnifiedTest, RandomScriptsReadBackAtEveryLatencyInBothFamilies) {
    for (const Latency latency : latencies) {
        for (const Family& family : {english, german}) {
            const auto manager = loaded(family, latency);
            SCOPED_TRACE(manager->displayName());
            for (const std::uint64_t seed : {1u, 2u}) {
                // Seeds differ per latency and run: seed 1 at {7, 1} gives 1 × 97 + 71 = 168.
                // Scripts last 24 s, except 14 s at the 2-frame chunk.
                const auto spoken = unified_test::script(
                    family.promptId(), seed * 97 + static_cast<std::uint64_t>(latency.chunk * 10 + latency.right),
                    latency.chunk == 2 ? 14.0 : 24.0);
                expectScript(speak(*manager, spoken.utterance.samples, 16000), family.promptId(), spoken);
                // The same manager is reused, so reset must clear everything; the second seed's
                // run must read back as if fresh.
                manager->reset();
            }
        }
    }
}

// The windows a stream of `samples` samples runs through: (first frame,
// window-relative decoded frames) of each.
struct Plan {
    // First encoder frame of each window, in stream frames.
    std::vector<std::int64_t> startFrames;
    // Half-open range of frames decoded in each window, relative to its first frame.
    std::vector<std::pair<std::int64_t, std::int64_t>> decoded;
};

TEST_F(StreamingUnifiedTest, PlansTheWindowsOfShortAndLongStreams) {
    const auto manager = loaded(english);
    Plan plan;
    // Called once per encoder window with its outputs, the decoded range and the window's start
    // frame. Recording them exposes the window plan.
    manager->setEncoderOutputCallback(
        [&](const auto& outputs, std::pair<std::int64_t, std::int64_t> frames, std::int64_t start) {
            EXPECT_TRUE(outputs.contains("encoder") && outputs.contains("encoder_length"));
            plan.startFrames.push_back(start);
            plan.decoded.push_back(frames);
        });
    const std::vector<float> silence(150000, 0.0f);
    const auto append = [&](std::size_t count) {
        manager->appendAudio(platform::PCMBuffer::mono(std::span(silence).first(count), 16000.0));
    };

    // 20000 samples: nothing until finish(), then [0, 20000) whole.
    append(20000);
    manager->processBufferedAudio();
    EXPECT_TRUE(plan.decoded.empty());
    EXPECT_EQ(manager->windower().consumedSamples, 0);
    manager->finish();
    EXPECT_EQ(plan.startFrames, std::vector<std::int64_t>{0});
    EXPECT_EQ(plan.decoded, (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 16}}));
    EXPECT_EQ(manager->windower().consumedSamples, 20000);
    EXPECT_EQ(manager->finish(), "");
    EXPECT_EQ(plan.decoded.size(), 1u);

    // 33280: frames 0 to 12, then the 13 held back.
    manager->reset();
    plan = {};
    // 33280 samples are exactly 26 frames. The streaming window decodes 0 to 12 and keeps 13
    // frames as right context, which finish() then decodes as [13, 26).
    append(33280);
    manager->processBufferedAudio();
    manager->finish();
    EXPECT_EQ(plan.decoded, (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 13}, {13, 26}}));

    // 150000: the last streaming window is [26880, 149760), the final one starts at 28160.
    manager->reset();
    plan = {};
    // A window spans 70 + 13 + 13 = 96 frames, matching the "70_13_13" encoder. The last one
    // starts at frame 21 (sample 26880) and decodes global frames 91 to 103. Its right context
    // ends at frame 117, sample 149760, which is what counts as consumed.
    append(150000);
    manager->processBufferedAudio();
    EXPECT_EQ(manager->windower().consumedSamples, 149760);
    EXPECT_EQ(plan.startFrames.back(), 21);
    EXPECT_EQ(plan.decoded.back(), (std::pair<std::int64_t, std::int64_t>{70, 83}));
    EXPECT_EQ(manager->samplesGlobalStart(), 26880);
    // The final window starts one frame later at 22 (sample 28160). Its decoded range opens at
    // relative frame 82, global frame 104, exactly where streaming stopped.
    manager->finish();
    EXPECT_EQ(plan.startFrames.back(), 22);
    EXPECT_EQ(plan.decoded.back().first, 82);

    // No audio at all: no window.
    manager->reset();
    plan = {};
    EXPECT_EQ(manager->finish(), "");
    EXPECT_TRUE(plan.decoded.empty());
}

TEST_F(StreamingUnifiedTest, BufferSizesProcessingAndResetsAgree) {
    const auto spoken = unified_test::script(std::nullopt, 41, 12.0);
    const auto& samples = spoken.utterance.samples;
    const auto manager = loaded(english, {7, 7});
    // The reference run hands the whole script over as one buffer.
    const Heard expected = speak(*manager, samples, samples.size());
    expectScript(expected, std::nullopt, spoken);
    struct Case {
        std::size_t size;
        bool processEach;
        bool wide;
    };
    // Sizes from 1 sample up, processing only at finish, and converted input must all yield the
    // same Heard, including every frame and end time.
    for (const Case c : {Case{1, true, false}, Case{37, true, false}, Case{1600, false, false}, Case{16000, true, true},
                         Case{5000, false, true}}) {
        manager->reset();
        EXPECT_EQ(speak(*manager, samples, c.size, c.processEach, c.wide), expected)
            << c.size << (c.processEach ? " processed" : " appended") << (c.wide ? ", 48 kHz stereo" : "");
    }
    // A second finish() gives the same text and decodes nothing new.
    EXPECT_EQ(manager->finish(), expected.text);
    EXPECT_TRUE(manager->consumeTokenTimings().empty());
    EXPECT_TRUE(manager->consumeWordTimings().empty());
}

// Hostile calls: a buffer holding a NaN, an infinity or a sample past the
// SDK's bound is refused at the append (16 kHz mono or converted) and
// nothing of it is kept, so the stream refused mid-way and continued reads
// back exactly as one uninterrupted run, as it does past callbacks that
// throw; the front end refuses such a block on its own too.
TEST_F(StreamingUnifiedTest, UnusableAudioAndThrowingCallbacksLeaveTheStreamWhole) {
    const auto spoken = unified_test::script(german.promptId(), 43, 7.0);
    const auto& samples = spoken.utterance.samples;
    const auto manager = loaded(german);
    const Heard expected = speak(*manager, samples, 8000);
    expectScript(expected, german.promptId(), spoken);
    bool wide = false;
    // Each unusable value is tried at the tenth buffer, alternating between mono and converted
    // input. The refused append must leave the buffered count unchanged, and the real buffer then
    // follows as usual.
    for (const float value : cache_aware_test::unusableValues()) {
        SCOPED_TRACE(value);
        manager->reset();
        std::size_t index = 0;
        feed(
            samples, 8000,
            [&](const platform::PCMBuffer& buffer) {
                if (index++ == 9) {
                    const auto before = manager->bufferedSampleCount();
                    cache_aware_test::expectUnusableRefused(
                        [&] { manager->appendAudio(cache_aware_test::bufferHolding(value, wide)); });
                    EXPECT_EQ(manager->bufferedSampleCount(), before);
                }
                manager->appendAudio(buffer);
            },
            [&] { manager->processBufferedAudio(); });
        EXPECT_EQ(collect(*manager, manager->finish()), expected);
        wide = !wide;
    }

    // A partial-text callback that throws: the processing call that ran it
    // passes its failure on, and the stream goes on as one run.
    manager->reset();
    // The helper is expected to report 2, and the text and timings after it must still equal the
    // uninterrupted run.
    EXPECT_EQ(cache_aware_test::feedPastThrowingCallbacks(*manager, samples, 8000, 2), 2);
    EXPECT_EQ(collect(*manager, manager->finish()), expected);

    // A clean extraction before and after the refused spoiled blocks must match exactly. That
    // shows a refused block leaves no state behind in the extractor.
    UnifiedMelExtractor mel(128, 16000);
    std::vector<float> block(16000, 0.01f);
    const auto clean = mel.extract(block, 12000);
    const std::vector<float> cleanMel(clean.first->data<float>(), clean.first->data<float>() + clean.first->count());
    for (const float value : cache_aware_test::unusableValues()) {
        std::vector<float> spoiled = block;
        spoiled[6000] = value;
        cache_aware_test::expectUnusableRefused([&] { mel.extract(spoiled, 12000); });
    }
    const auto again = mel.extract(block, 12000);
    EXPECT_EQ(std::vector<float>(again.first->data<float>(), again.first->data<float>() + again.first->count()),
              cleanMel);
}

TEST_F(StreamingUnifiedTest, AFailedDecodeLeavesItsFramesToTheNextWindow) {
    const auto spoken = unified_test::script(std::nullopt, 61, 20.0);
    const auto& samples = spoken.utterance.samples;
    // Each model bundle takes one turn at failing. The joint bundle fails at its 40th prediction
    // instead of the 3rd, since it runs far more often than the others.
    for (const std::string& bundle : {english.jointDecisionFile(), english.decoderFile(),
                                      english.streamingEncoderFile(UnifiedEncoderPrecision::int8, "70_13_13")}) {
        SCOPED_TRACE(bundle);
        const auto manager = loaded(english);
        std::size_t failures = 0;
        {
            // Predictions well into the stream fail once.
            platform::ml::MLPredictionFault fault(bundle, bundle == english.jointDecisionFile() ? 40 : 3);
            feed(samples, 16000, [&](const platform::PCMBuffer& buffer) {
                manager->appendAudio(buffer);
                try {
                    manager->processBufferedAudio();
                } catch (const std::exception&) {
                    ++failures;
                }
            });
            EXPECT_TRUE(fault.fired());
        }
        // Exactly one processing call throws. The finished stream still matches the whole script,
        // so the failed window's frames were decoded later.
        EXPECT_EQ(failures, 1u);
        expectScript(collect(*manager, manager->finish()), std::nullopt, spoken);
    }
}

TEST_F(StreamingUnifiedTest, DecodingResumesAfterMoreFailedWindowsThanTheLeftContextCovers) {
    // 320 ms windows: after 35 failures in a row the next window starts past
    // the frames decoded so far. The first 40 fail; their frames beyond the
    // next window's reach (0 to 9) are silence, so everything said is heard.
    const auto spoken = unified_test::script(std::nullopt, 71, 20.0);
    // 12800 samples are 10 frames of silence, which is why the expected frames below are shifted
    // by 10.
    std::vector<float> samples(12800, 0.0f);
    samples.insert(samples.end(), spoken.utterance.samples.begin(), spoken.utterance.samples.end());
    const auto manager = loaded(english, {2, 2});
    const std::string encoder = english.streamingEncoderFile(UnifiedEncoderPrecision::int8, "70_2_2");
    std::vector<std::unique_ptr<platform::ml::MLPredictionFault>> faults;
    // One fault per prediction index 0 to 39 makes the first 40 encoder runs fail in a row.
    for (int window = 0; window < 40; ++window)
        faults.push_back(std::make_unique<platform::ml::MLPredictionFault>(encoder, window));
    std::size_t failures = 0;
    // 2560-sample buffers are two frames each, matching the 2-frame chunk.
    feed(samples, 2560, [&](const platform::PCMBuffer& buffer) {
        manager->appendAudio(buffer);
        try {
            manager->processBufferedAudio();
        } catch (const std::exception&) {
            ++failures;
        }
    });
    EXPECT_EQ(failures, 40u);
    const Heard heard = collect(*manager, manager->finish());
    EXPECT_EQ(heard.ids, unified_test::idsOf(std::nullopt, spoken.utterance)) << spoken.description();
    auto frames = unified_test::framesOf(spoken.utterance);
    for (auto& frame : frames) frame += 10;
    EXPECT_EQ(heard.frames, frames);
}

TEST_F(StreamingUnifiedTest, AFailedReloadKeepsTheModelsHeldBefore) {
    const auto spoken = unified_test::script(std::nullopt, 81, 8.0);
    const auto manager = loaded(english);
    const fs::path broken = scratch / "broken";
    // The copy lacks the joint bundle, so the reload throws. The same manager must then decode
    // with the models it already held.
    cache_aware_test::copyFolder(folderOf(english), broken);
    fs::remove_all(broken / english.jointDecisionFile());
    EXPECT_ANY_THROW(manager->loadModels(broken));
    expectScript(speak(*manager, spoken.utterance.samples, 16000), std::nullopt, spoken);

    // A vocabulary that is no JSON fails with the tokenizer's error.
    cache_aware_test::copyFolder(folderOf(english), broken);
    // Overwriting vocab.json with text that is no JSON makes the load fail with TokenizerError
    // rather than a generic error.
    std::ofstream(broken / "vocab.json") << "{not json";
    EXPECT_THROW(manager->loadModels(broken), TokenizerError);
}

TEST_F(StreamingUnifiedTest, OverlappingProcessingCallsDecodeInOrder) {
    const auto spoken = unified_test::script(std::nullopt, 91, 20.0);
    const auto& samples = spoken.utterance.samples;
    const auto manager = loaded(english, {7, 1});
    std::atomic<bool> done{false};
    std::vector<std::thread> workers;
    for (int worker = 0; worker < 2; ++worker) {
        // Two threads call processBufferedAudio in a loop while the main thread appends one-frame
        // buffers. The result must still equal the script, so no window is skipped or decoded
        // twice.
        workers.emplace_back([&] {
            while (!done) manager->processBufferedAudio();
        });
    }
    feed(samples, 1280, [&](const platform::PCMBuffer& buffer) { manager->appendAudio(buffer); });
    // Set only after all audio is appended; anything left unprocessed is decoded by the finish()
    // below.
    done = true;
    for (auto& worker : workers) worker.join();
    expectScript(collect(*manager, manager->finish()), std::nullopt, spoken);
}

// An "encoder_length" below 0 or beyond the encoder's frames is held to
// them: the final window of 20000 samples decodes none or all 97 frames.
TEST_F(StreamingUnifiedTest, EncoderLengthsOutsideTheOutputAreClamped) {
    const std::vector<float> silence(20000, 0.0f);
    // A length of -5 is held to 0 and 1000000 to the 97 frames the encoder output has.
    for (const auto& [length, frames] : {std::pair{-5, 0}, std::pair{1000000, 97}}) {
        SCOPED_TRACE(length);
        StreamingUnifiedAsrManager manager(std::nullopt, UnifiedConfig::live(english, 13, 13),
                                           UnifiedEncoderPrecision::int8);
        manager.loadModels(unified_test::englishSetWithEncoderLength(scratch / std::to_string(length), length));
        std::vector<std::pair<std::int64_t, std::int64_t>> decoded;
        manager.setEncoderOutputCallback(
            [&](const auto&, std::pair<std::int64_t, std::int64_t> range, std::int64_t) { decoded.push_back(range); });
        // Counts predictions made after its creation. One joint-decision prediction per decoded
        // frame is expected here, so the count equals frames.
        platform::ml::MLPredictionTally tally;
        manager.appendAudio(platform::PCMBuffer::mono(silence, 16000.0));
        EXPECT_EQ(manager.finish(), "");
        EXPECT_EQ(tally.count(english.jointDecisionFile()), frames);
        EXPECT_EQ(decoded.empty(), frames == 0);
        if (frames > 0) {
            EXPECT_EQ(decoded, (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, frames}}));
        }
    }
}

TEST_F(StreamingUnifiedTest, RefusesWhatItCannotRun) {
    // chunkFrames of 0 is refused at load, processing and finish alike, as processingFailed with
    // the field named in the message.
    UnifiedConfig bad = UnifiedConfig::live(english, 13, 13);
    bad.chunkFrames = 0;
    StreamingUnifiedAsrManager manager(std::nullopt, bad, UnifiedEncoderPrecision::int8);
    for (const auto& call :
         std::vector<std::function<void()>>{[&] { manager.loadModels(folderOf(english)); },
                                            [&] { manager.processBufferedAudio(); }, [&] { manager.finish(); }}) {
        try {
            call();
            ADD_FAILURE() << "accepted";
        } catch (const ASRError& error) {
            EXPECT_EQ(error.kind(), ASRError::Kind::processingFailed);
            EXPECT_NE(std::string(error.what()).find("chunkFrames"), std::string::npos);
        }
    }

    const auto unloaded = std::make_unique<StreamingUnifiedAsrManager>(
        std::nullopt, UnifiedConfig::live(english, 13, 13), UnifiedEncoderPrecision::int8);
    // A manager without models still buffers appended audio. Only processing and finish throw
    // notInitialized.
    unloaded->appendAudio(platform::PCMBuffer::mono(std::vector<float>(40000, 0.0f), 16000.0));
    EXPECT_EQ(unloaded->bufferedSampleCount(), 40000u);
    for (const auto& call :
         std::vector<std::function<void()>>{[&] { unloaded->processBufferedAudio(); }, [&] { unloaded->finish(); }}) {
        try {
            call();
            ADD_FAILURE() << "accepted";
        } catch (const ASRError& error) {
            EXPECT_EQ(error.kind(), ASRError::Kind::notInitialized);
        }
    }

    const auto cleaned = loaded(english);
    // After cleanup the manager refuses processing again.
    cleaned->cleanup();
    EXPECT_THROW(cleaned->processBufferedAudio(), ASRError);
    EXPECT_TRUE(log.contains("StreamingUnifiedAsrManager resources cleaned up", "UnifiedStreaming"));
}

TEST(UnifiedTextTests, PiecesTimingsAndTrimming) {
    // Every ▁ becomes a space, wherever it sits in the piece.
    EXPECT_EQ(UnifiedText::tokenText("\u2581the"), " the");
    EXPECT_EQ(UnifiedText::tokenText("a\u2581b\u2581"), "a b ");
    // Tabs, no-break and em spaces are trimmed from both ends. The newline stops trimming at the
    // end, so the ideographic space before it stays.
    EXPECT_EQ(UnifiedText::trimHorizontalSpace(" \t\u00A0 word \u3000\n \t"), "word \u3000\n");
    EXPECT_EQ(UnifiedText::trimHorizontalSpace("\u2003"), "");

    // Two tokens at frame 13: the first shrinks to its start.
    std::vector<TokenTiming> timings;
    // Two tokens both start at 1.04 s, frame 13, so the first is clipped to end at the second's
    // start. A token at a later frame keeps its own end.
    UnifiedText::appendClipped(timings, {"a", 1, 1.04, 1.12, 1});
    UnifiedText::appendClipped(timings, {"b", 2, 1.04, 1.12, 1});
    UnifiedText::appendClipped(timings, {"c", 3, 1.2, 1.28, 1});
    ASSERT_EQ(timings.size(), 3u);
    EXPECT_EQ(timings[0].endTime, 1.04);
    EXPECT_EQ(timings[1].startTime, 1.04);
    EXPECT_EQ(timings[1].endTime, 1.12);
    EXPECT_EQ(timings[2].endTime, 1.28);
}

}  // namespace
}  // namespace sonvex
