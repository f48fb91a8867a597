// The streaming Sortformer diarizer on the project's own tiny models: a
// two-voice conversation through the hub, split invariance, the chunk
// cadence, the Diarizer contract, and what a failing step leaves behind.

#include "Platform/ML/MLModelError.hpp"
#include "Platform/System/PlatformError.hpp"
#include "SonvexAudio/Hub/ModelHub.hpp"
#include "SonvexAudio/NeuralDiarization/SortformerDiarizer.hpp"
#include "SonvexAudio/NeuralDiarization/SortformerError.hpp"
#include "SortformerTestSupport.hpp"
#include "Tests/Support/HubNetwork/NetworkTestSupport.hpp"
#include "Tests/Support/StreamingDiarization/DiarizerContract.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <random>
#include <stdexcept>
#include <stop_token>
#include <thread>
#include <vector>

namespace sonvex {
namespace {

namespace fs = std::filesystem;
using sortformer_test::conversation;
using sortformer_test::recording;
using sortformer_test::turnsBySlot;

// The model's speaker count: the flattened predictions hold S values per frame.
constexpr std::int64_t S = SortformerConfig::numSpeakers;

// The built models are loaded once, on first use, and every loadedDiarizer shares them afterwards.
const SortformerModels& builtModels() {
    static const SortformerModels models = sortformer_test::loadBuilt();
    return models;
}

// The diarizer is ready to process: it uses the default preset and is initialized with the shared
// built models.
std::unique_ptr<SortformerDiarizer> loadedDiarizer(
    const DiarizerTimelineConfig& timelineConfig = DiarizerTimelineConfig::sortformerDefault()) {
    auto diarizer = std::make_unique<SortformerDiarizer>(SortformerConfig::defaultPreset(), timelineConfig);
    diarizer->initialize(builtModels());
    return diarizer;
}

// Pushes the audio in seeded random pieces, calling process() at random
// points, then finalizes.
void streamInPieces(SortformerDiarizer& diarizer, const std::vector<float>& audio, std::uint32_t seed,
                    std::size_t largestPiece = 20000) {
    // A fixed seed makes the piece sizes and process() points repeat on every run.
    std::mt19937 rng(seed);
    std::uniform_int_distribution<std::size_t> piece(1, largestPiece);
    std::bernoulli_distribution processNow(0.5);
    for (std::size_t at = 0; at < audio.size();) {
        // min keeps the last piece from reaching past the end of the audio.
        const auto count = std::min(piece(rng), audio.size() - at);
        diarizer.addAudio(std::span<const float>(audio).subspan(at, count));
        at += count;
        // process() runs at random points, so chunks complete both mid-stream and inside
        // finalizeSession.
        if (processNow(rng)) diarizer.process();
    }
    diarizer.finalizeSession();
}

// Only a SortformerError is caught. ADD_FAILURE marks a call that returned, and any other
// exception type fails the test as an uncaught exception.
template <class Operation>
void expectSortformerError(Operation&& operation, SortformerError::Kind kind) {
    try {
        operation();
        ADD_FAILURE() << "no error";
    } catch (const SortformerError& error) {
        EXPECT_EQ(error.kind(), kind) << error.what();
    }
}

class SortformerDiarizerHubTest : public testing::NetworkTest {
protected:
    // The constructor body runs after the members are built, so served exists before its folder is
    // added and published.
    SortformerDiarizerHubTest() {
        served.addFolder(sortformer_test::builtRepository(), "");
        served.publish();
    }

    testing::ScopedHttpRepositoryDownloader network;
    // The built repository is served under the registry's effective repo path and ModelHub's
    // expected revision, so the download below fetches this copy.
    testing::ServedRepository served{server, ModelRegistry::effectiveRepo(remotePath(Repo::sortformer)),
                                     ModelHub::expectedRevision(Repo::sortformer)};
};

TEST_F(SortformerDiarizerHubTest, TwoVoicesTakeTwoSlotsThroughACompressedCache) {
    const auto& config = SortformerConfig::defaultPreset();
    auto models =
        SortformerModels::loadFromHuggingFace(config, scratch / "Models", platform::ml::MLComputeUnits::cpuOnly);
    SortformerDiarizer diarizer(config);
    diarizer.initialize(std::move(models));
    // A 40 s two-voice conversation is streamed in seeded pieces and then finalized.
    streamInPieces(diarizer, recording(40.0, conversation()), 7);

    sortformer_test::expectTurns(diarizer.timeline(), conversation());
    // After finalizeSession every processed frame is finalized and no tentative frame remains.
    EXPECT_EQ(diarizer.numFramesProcessed(), diarizer.timeline().numFinalizedFrames());
    // 4001 mel frames at 8 per output frame round up to 501 frames.
    EXPECT_EQ(diarizer.numFramesProcessed(), 501);  // 4001 mel frames
    EXPECT_EQ(diarizer.timeline().numTentativeFrames(), 0);
    const auto state = diarizer.state();
    // Over 40 s the speaker cache fills to its configured 188 frames, and its predictions are kept
    // with it.
    EXPECT_EQ(state.spkcacheLength, 188);
    EXPECT_TRUE(state.spkcachePreds.has_value());
    EXPECT_GT(state.silenceFrameCount, 0);
}

// The whole-input run is the reference; streaming in random pieces must reproduce it exactly, not
// just approximately.
TEST(SortformerDiarizer, EverySplitGivesTheSamePredictions) {
    const auto audio = recording(40.0, conversation());
    const auto whole = loadedDiarizer();
    whole->addAudio(audio);
    whole->finalizeSession();
    const auto reference = whole->timeline().finalizedPredictions();
    // The finalized predictions hold S values for each processed frame.
    ASSERT_EQ(static_cast<std::int64_t>(reference.size()), whole->numFramesProcessed() * S);

    for (const std::uint32_t seed : {1u, 2u, 3u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const auto streamed = loadedDiarizer();
        // Seed 1 uses pieces of at most 400 samples, so many addAudio calls add far less than a
        // chunk.
        streamInPieces(*streamed, audio, seed, seed == 1 ? 400 : 20000);
        EXPECT_EQ(streamed->timeline().finalizedPredictions(), reference);
        EXPECT_EQ(turnsBySlot(streamed->timeline()), turnsBySlot(whole->timeline()));
        EXPECT_EQ(streamed->numFramesProcessed(), whole->numFramesProcessed());
    }
}

TEST(SortformerDiarizer, TheFirstChunkNeeds16680Samples) {
    const auto diarizer = loadedDiarizer();
    const auto audio = recording(3.0, {{0.5, 2.5, true, false}});
    const std::span<const float> samples(audio);
    // 16679 samples fall one short of the first chunk, so nothing runs and no frame is counted.
    EXPECT_FALSE(diarizer->process(samples.first(16679)).has_value());
    EXPECT_EQ(diarizer->numFramesProcessed(), 0);
    // The 16680th sample completes the first chunk: its 6 core frames are finalized and its 7
    // right-context frames stay tentative.
    const auto first = diarizer->process(samples.subspan(16679, 1));
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->chunkResult.startFrame, 0);
    EXPECT_EQ(first->chunkResult.finalizedFrameCount, 6);
    EXPECT_EQ(first->chunkResult.tentativeFrameCount, 7);
    EXPECT_EQ(diarizer->numFramesProcessed(), 6);
    // Each later chunk needs 7680 samples more.
    EXPECT_FALSE(diarizer->process(samples.subspan(16680, 7679)).has_value());
    // 16680 + 7679 = 24359, so this one sample completes the second chunk, which starts at frame
    // 6.
    const auto second = diarizer->process(samples.subspan(24359, 1));
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->chunkResult.startFrame, 6);
    // Two chunks give 12 finalized frames, and only the newest chunk's 7 right-context frames
    // remain tentative.
    EXPECT_EQ(diarizer->timeline().numFinalizedFrames(), 12);
    EXPECT_EQ(diarizer->timeline().numTentativeFrames(), 7);
}

TEST(SortformerDiarizer, DescribesItsModelWhateverTheTimelineAsks) {
    // The timeline config asks for 2 speakers with onset 0.6; the speaker count comes from the
    // model, while the onset is kept.
    SortformerDiarizer d(SortformerConfig::defaultPreset(), DiarizerTimelineConfig(2, 0.08f, 0.6f));
    EXPECT_EQ(d.timeline().config().numSpeakers, 4);
    EXPECT_EQ(d.timeline().config().onsetThreshold, 0.6f);
    // This is 1 / 0.08f taken as a double: 0.08f lies slightly below 0.08, so the rate lies
    // slightly above 12.5.
    EXPECT_EQ(d.modelFrameHz(), 12.50000027939678);
    EXPECT_EQ(d.targetSampleRate(), 16000);
    EXPECT_EQ(d.numSpeakers(), 4);
    // Nothing is available until initialize() installs models.
    EXPECT_FALSE(d.isAvailable());
}

TEST(SortformerDiarizer, WithoutModelsAudioIsTakenButNothingRuns) {
    SortformerDiarizer diarizer;
    // Adding audio needs no models; only the calls that run chunks throw notInitialized.
    diarizer.addAudio(std::vector<float>(20000, 0.0f));
    expectSortformerError([&] { diarizer.process(); }, SortformerError::Kind::notInitialized);
    expectSortformerError([&] { diarizer.process(std::vector<float>(100, 0.0f)); },
                          SortformerError::Kind::notInitialized);
    expectSortformerError([&] { diarizer.finalizeSession(); }, SortformerError::Kind::notInitialized);
}

TEST(SortformerDiarizer, LateAudioIsDroppedWithOneWarning) {
    testing::LogCapture log;
    const auto diarizer = loadedDiarizer();
    // Finalizing an empty session yields no chunk, and a second finalize behaves the same.
    EXPECT_FALSE(diarizer->finalizeSession().has_value());
    EXPECT_FALSE(diarizer->finalizeSession().has_value());
    const auto speech = recording(3.0, {{0.5, 2.5, true, false}});
    diarizer->addAudio(speech);
    // Once finalized, even process() with new audio ignores that audio and returns no chunk.
    EXPECT_FALSE(diarizer->process(speech).has_value());
    diarizer->addAudio(speech, 16000.0);
    const std::string warning = "Audio added after finalizeSession is ignored; call reset() to start a new session";
    const auto messages = log.messages("SortformerDiarizerPipeline");
    // Three ignored calls (addAudio, process with audio, and addAudio with a rate) log the warning
    // only once.
    EXPECT_EQ(std::count(messages.begin(), messages.end(), warning), 1);
    EXPECT_EQ(diarizer->numFramesProcessed(), 0);

    // A new session takes audio again, and warns again once it is closed.
    diarizer->reset();
    // After reset the 3 s of speech (48000 samples, above the 16680 needed) yield a chunk again.
    EXPECT_TRUE(diarizer->process(speech).has_value());
    diarizer->finalizeSession();
    diarizer->addAudio(speech);
    const auto after = log.messages("SortformerDiarizerPipeline");
    // The closed second session warns once more, making two warnings in total.
    EXPECT_EQ(std::count(after.begin(), after.end(), warning), 2);
}

// Copies of one loaded model set share its input arrays: diarizers on
// several threads take whole steps in turn and each hears only its audio.
TEST(SortformerDiarizer, DiarizersSharingAModelSetOnSeveralThreadsHearOnlyTheirAudio) {
    // Two recordings with the voices in swapped order give the threads different predictions to
    // keep apart.
    const std::vector<std::vector<float>> audio = {
        recording(12.0, {{1.0, 5.0, true, false}, {6.0, 10.5, false, true}}),
        recording(12.0, {{0.5, 4.0, false, true}, {5.0, 11.0, true, false}}),
    };
    std::vector<std::vector<float>> expected;
    for (const auto& samples : audio) {
        // Each recording is run alone first to get the predictions every thread must match.
        const auto alone = loadedDiarizer();
        alone->processComplete(samples);
        expected.push_back(alone->timeline().finalizedPredictions());
    }
    // A separate model set is loaded so the threads do not share builtModels() with the reference
    // runs.
    const SortformerModels shared = sortformer_test::loadBuilt();
    std::vector<std::unique_ptr<SortformerDiarizer>> diarizers;
    std::vector<std::vector<float>> heard(4);
    {
        // The jthreads join when this block closes, so heard is complete before it is compared.
        std::vector<std::jthread> threads;
        for (std::size_t i = 0; i < heard.size(); ++i) {
            diarizers.push_back(std::make_unique<SortformerDiarizer>(SortformerConfig::defaultPreset()));
            diarizers.back()->initialize(shared);
            // heard is sized before any thread starts, and each thread writes only its own
            // element.
            threads.emplace_back([&, i] {
                // Threads 0 and 2 stream the first recording and threads 1 and 3 the second, each
                // with its own seed and pieces of up to 4000 samples.
                streamInPieces(*diarizers[i], audio[i % 2], static_cast<std::uint32_t>(i), 4000);
                heard[i] = diarizers[i]->timeline().finalizedPredictions();
            });
        }
    }
    for (std::size_t i = 0; i < heard.size(); ++i) EXPECT_EQ(heard[i], expected[i % 2]) << i;
}

// A configuration whose frames the model's inputs cannot hold would run on
// cut arrays and report wrong times as a success: it is refused, naming the
// shapes, and no models are installed.
TEST(SortformerDiarizer, AConfigurationTheModelCannotHoldIsRefused) {
    // efficientV2_1 needs 264 mel frames and balancedV2 a 188-frame FIFO, while the built models
    // take 112 and 40.
    for (const auto* config : {&SortformerConfig::efficientV2_1(), &SortformerConfig::balancedV2()}) {
        const std::string expected =
            "Configuration error: Sortformer models do not fit the configuration: the configuration needs chunk [1, " +
            std::to_string(config->chunkMelFrames()) + ", 128], fifo [1, " + std::to_string(config->fifoLen) +
            ", 512], spkcache [1, " + std::to_string(config->spkcacheLen) +
            ", 512] but the model takes chunk [1, 112, 128], fifo [1, 40, 512], spkcache [1, 188, 512]";
        SortformerDiarizer diarizer(*config);
        // Both install paths are tried: a single model with compute units, and the loaded model
        // set.
        for (const auto& install : std::vector<std::function<void()>>{
                 [&] { diarizer.initialize(sortformer_test::builtModel(), platform::ml::MLComputeUnits::cpuOnly); },
                 [&] { diarizer.initialize(builtModels()); }}) {
            try {
                install();
                ADD_FAILURE() << "installed";
            } catch (const SortformerError& error) {
                EXPECT_EQ(error.kind(), SortformerError::Kind::configurationError);
                EXPECT_EQ(std::string(error.what()), expected);
            }
            // A refused install leaves the diarizer without models, whichever path was used.
            EXPECT_FALSE(diarizer.isAvailable());
        }
    }
}

// Lengths are checked before the members that reserve buffers from them are
// built: a length of 2^40, or lengths that only together ask for too much,
// are refused by name, never as an allocation failure.
TEST(SortformerDiarizer, AConfigurationTooLargeToHoldIsRefusedBeforeAnythingIsAllocated) {
    // 2^40 written in decimal, as the messages print it.
    const std::string huge = std::to_string(std::int64_t{1} << 40);
    const std::string sum =
        "chunkLen + chunkLeftContext + chunkRightContext + fifoLen + spkcacheLen + spkcacheUpdatePeriod";
    struct Row {
        std::function<void(SortformerConfig&)> change;
        std::string message;  // empty when the diarizer is built
    };
    // Each length's own upper bound is reported before the sum is checked. Here chunkLen and
    // spkcacheLen at 2^20 give 1048576+1+7+40+1048576+31 = 2097231. Raising fifoLen by 65264 makes
    // the sum exactly 65536, which is accepted.
    std::vector<Row> rows = {
        {[](SortformerConfig& c) { c.chunkLen = std::int64_t{1} << 40; },
         "chunkLen must be at most 1048576 (got " + huge + ")"},
        {[](SortformerConfig& c) { c.chunkLeftContext = std::int64_t{1} << 40; },
         "chunkLeftContext must be at most 1048576 (got " + huge + ")"},
        {[](SortformerConfig& c) { c.chunkRightContext = std::int64_t{1} << 40; },
         "chunkRightContext must be at most 1048576 (got " + huge + ")"},
        {[](SortformerConfig& c) { c.fifoLen = std::int64_t{1} << 40; },
         "fifoLen must be at most 1048576 (got " + huge + ")"},
        {[](SortformerConfig& c) { c.spkcacheLen = std::int64_t{1} << 40; },
         "spkcacheLen must be at most 1048576 (got " + huge + ")"},
        {[](SortformerConfig& c) { c.spkcacheUpdatePeriod = std::int64_t{1} << 40; },
         "spkcacheUpdatePeriod must be at most 1048576 (got " + huge + ")"},
        {[](SortformerConfig& c) { c.chunkLen = 1 << 20, c.spkcacheLen = 1 << 20; },
         sum + " must be at most 65536 (got 2097231)"},
        // The default preset's lengths add up to 273.
        {[](SortformerConfig& c) { c.fifoLen += 65536 - 273 + 1; }, sum + " must be at most 65536 (got 65537)"},
        {[](SortformerConfig& c) { c.fifoLen += 65536 - 273; }, ""},
    };
    // Tuning values that are not numbers, or infinite, would decide silence
    // and the cache's choice of frames by comparisons that always, or never, hold.
    const std::pair<const char*, float SortformerConfig::*> tunings[] = {
        {"silenceThreshold", &SortformerConfig::silenceThreshold},
        {"scoresBoostLatest", &SortformerConfig::scoresBoostLatest},
        {"strongBoostRate", &SortformerConfig::strongBoostRate},
        {"weakBoostRate", &SortformerConfig::weakBoostRate},
        {"minPosScoresRate", &SortformerConfig::minPosScoresRate},
    };
    // Each unusable value is paired with the text the error message prints for it.
    const std::pair<float, const char*> unusable[] = {{std::numeric_limits<float>::quiet_NaN(), "nan"},
                                                      {std::numeric_limits<float>::infinity(), "inf"},
                                                      {-std::numeric_limits<float>::infinity(), "-inf"}};
    // Five tuning fields times three values add fifteen rows.
    for (const auto& [field, member] : tunings) {
        for (const auto& [value, written] : unusable) {
            // member and value are copied into the lambda because it runs after this loop
            // iteration has ended.
            rows.push_back({[member = member, value = value](SortformerConfig& c) { c.*member = value; },
                            std::string(field) + " must be finite (got " + written + ")"});
        }
    }
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(i);
        // Every row starts from a fresh default preset, so only its own change is tested.
        SortformerConfig config = SortformerConfig::defaultPreset();
        rows[i].change(config);
        if (rows[i].message.empty()) {
            // Built, and then refused by the models, whose inputs are smaller.
            SortformerDiarizer diarizer(config);
            expectSortformerError([&] { diarizer.initialize(builtModels()); },
                                  SortformerError::Kind::configurationError);
            EXPECT_FALSE(diarizer.isAvailable());
            continue;
        }
        // The constructor itself throws, so a diarizer that is too large never exists to be used.
        try {
            SortformerDiarizer diarizer(config);
            ADD_FAILURE() << "built";
        } catch (const SortformerError& error) {
            EXPECT_EQ(error.kind(), SortformerError::Kind::configurationError);
            EXPECT_EQ(std::string(error.what()), "Configuration error: " + rows[i].message);
        }
    }
    // A diarizer built afterwards hears the conversation's turns, also after
    // a whole-input run whose progress callback threw.
    const auto audio = recording(40.0, conversation());
    const auto diarizer = loadedDiarizer();
    try {
        // The callback throws on its first report, and processComplete passes that runtime_error
        // on unchanged; ADD_FAILURE catches a run that never reported.
        diarizer->processComplete(
            audio, std::nullopt, std::nullopt, true,
            [](std::int64_t, std::int64_t, std::int64_t) { throw std::runtime_error("callback failed"); });
        ADD_FAILURE() << "no progress reported";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "callback failed");
    }
    // After the failed whole-input run, reset alone must be enough for streaming to find the
    // conversation's turns.
    diarizer->reset();
    streamInPieces(*diarizer, audio, 5);
    sortformer_test::expectTurns(diarizer->timeline(), conversation());
}

TEST(SortformerDiarizer, AModelOfAnotherGeometryIsLoggedAndUsed) {
    sortformer_test::VariantFolder variants;
    testing::LogCapture log;
    SortformerDiarizer diarizer(SortformerConfig::fastV2());
    // The model's metadata claims chunkLen 340 against the config's 6, yet initialize succeeds.
    diarizer.initialize(variants.write({.metadataChunkLen = 340}), platform::ml::MLComputeUnits::cpuOnly);
    ASSERT_TRUE(diarizer.isAvailable());
    const std::string expected =
        "Sortformer config mismatch \u2014 diarizer config does not match the loaded model. This produces incorrect "
        "and much slower diarization (issue #726). diarizer(chunkLen=6, leftCtx=1, rightCtx=7, fifoLen=40, "
        "spkcacheLen=188) vs model(chunkLen=340, leftCtx=1, rightCtx=7, fifoLen=40, spkcacheLen=188). Construct "
        "SortformerDiarizer with the SortformerConfig matching the model variant.";
    bool found = false;
    // The mismatch has to appear in the pipeline's category, and it must be logged at error level.
    for (const auto& record : log.records()) {
        if (record.category == "SortformerDiarizerPipeline" && record.message == expected) {
            found = true;
            EXPECT_EQ(record.type, AppLogger::systemLogType(AppLogger::Level::error));
        }
    }
    EXPECT_TRUE(found);
    // The mismatching model is still used and produces a chunk.
    EXPECT_TRUE(diarizer.process(recording(3.0, {{0.5, 2.5, true, false}})).has_value());
}

TEST(SortformerDiarizer, AFailingStepKeepsWhatRanAndRunsTheChunkAgain) {
    const auto audio = recording(6.0, {{0.5, 2.5, true, false}, {3.0, 5.5, false, true}});
    const auto reference = loadedDiarizer();
    reference->process(audio);
    const auto expected = reference->timeline().finalizedPredictions();
    // At least 18 frames of S values are needed to compare the first three chunks.
    ASSERT_GE(expected.size(), static_cast<std::size_t>(18 * S));

    // The fourth chunk meets 18 cache and FIFO frames and fails.
    sortformer_test::VariantFolder variants;
    SortformerDiarizer diarizer;
    // This model variant fails once the cache and FIFO together hold 18 frames, which happens on
    // the fourth 6-frame chunk.
    diarizer.initialize(variants.write({.failAtStateFrames = 18}), platform::ml::MLComputeUnits::cpuOnly);
    // The model's own error propagates as MLModelError rather than as a SortformerError.
    EXPECT_THROW(diarizer.process(audio), platform::ml::MLModelError);
    // The three chunks before it reach the timeline at their frames.
    EXPECT_EQ(diarizer.numFramesProcessed(), 18);
    EXPECT_EQ(diarizer.timeline().numFinalizedFrames(), 18);
    // 72 values = 18 frames × 4 speakers, equal to the reference's first three chunks.
    EXPECT_EQ(diarizer.timeline().finalizedPredictions(), std::vector<float>(expected.begin(), expected.begin() + 72));
    // The failed chunk was not dropped: the retry meets it again.
    EXPECT_THROW(diarizer.process(), platform::ml::MLModelError);
    EXPECT_EQ(diarizer.numFramesProcessed(), 18);
    EXPECT_THROW(diarizer.finalizeSession(), platform::ml::MLModelError);
    EXPECT_EQ(diarizer.numFramesProcessed(), 18);
    // All 18 frames sit in the 40-frame FIFO, so the state is exactly the one the failing chunk
    // met.
    EXPECT_EQ(diarizer.state().fifoLength, 18);
}

TEST(SortformerDiarizer, ACancelledCallLosesNoChunk) {
    const auto audio = recording(6.0, {{0.5, 2.5, true, false}, {3.0, 5.5, false, true}});
    const auto reference = loadedDiarizer();
    reference->process(audio);
    reference->finalizeSession();

    const auto diarizer = loadedDiarizer();
    std::stop_source cancel;
    // The stop is requested before any call, so each call below sees it at once.
    cancel.request_stop();
    // The cancelled call keeps its audio buffered but runs no frame.
    EXPECT_THROW(diarizer->process(audio, std::nullopt, cancel.get_token()), platform::CancellationError);
    EXPECT_EQ(diarizer->numFramesProcessed(), 0);
    EXPECT_THROW(diarizer->finalizeSession(cancel.get_token()), platform::CancellationError);
    // Finalizing without a token runs every buffered chunk, matching the reference that processed
    // and then finalized.
    diarizer->finalizeSession();
    EXPECT_EQ(diarizer->timeline().finalizedPredictions(), reference->timeline().finalizedPredictions());
    EXPECT_EQ(diarizer->numFramesProcessed(), reference->numFramesProcessed());
}

TEST(SortformerDiarizer, ResetDropsSpeakersAndCleanupTheModels) {
    const auto diarizer = loadedDiarizer();
    diarizer->process(recording(4.0, {{0.5, 3.5, true, false}}));
    EXPECT_FALSE(diarizer->timeline().speakers().empty());
    // reset clears the speakers and the FIFO but keeps the models loaded.
    diarizer->reset();
    EXPECT_TRUE(diarizer->timeline().speakers().empty());
    EXPECT_EQ(diarizer->state().fifoLength, 0);
    EXPECT_TRUE(diarizer->isAvailable());
    // cleanup releases the models, so the diarizer is no longer available.
    diarizer->cleanup();
    EXPECT_FALSE(diarizer->isAvailable());
}

}  // namespace
}  // namespace sonvex

// These traits give the shared DiarizerContract tests their diarizers, inputs and error
// classification for SortformerDiarizer.
template <>
struct sonvex::testing::DiarizerContractTraits<sonvex::SortformerDiarizer> {
    static std::unique_ptr<SortformerDiarizer> make() { return loadedDiarizer(); }
    // 16000 samples are below the 16680 the first chunk needs.
    static std::vector<float> lessThanOneChunk() { return std::vector<float>(16000, 0.0f); }
    static std::vector<float> speech() { return recording(4.0, {{1.0, 3.0, true, false}}); }
    static std::vector<float> enrollment() { return recording(3.0, {{0.0, 3.0, true, false}}); }
    // dynamic_cast yields null for any other exception type, and such errors count as not
    // matching.
    static bool isNotInitialized(const std::exception& error) {
        const auto* own = dynamic_cast<const SortformerError*>(&error);
        return own && own->kind() == SortformerError::Kind::notInitialized;
    }
    static bool isInvalidAudio(const std::exception& error) {
        const auto* own = dynamic_cast<const SortformerError*>(&error);
        return own && own->kind() == SortformerError::Kind::invalidAudioData;
    }
};

namespace sonvex::testing {
// This instantiates every DiarizerContract typed test for SortformerDiarizer under the prefix
// Sortformer.
INSTANTIATE_TYPED_TEST_SUITE_P(Sortformer, DiarizerContract, ::testing::Types<SortformerDiarizer>);
}  // namespace sonvex::testing
