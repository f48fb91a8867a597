// The batch recogniser as an object: state by model set, model intake,
// reset and clean-up, the transcription limits and routes, and the window
// decode by model version, on the tone sets loaded through the hub.
#include "SonvexAudio/BatchTranscription/AsrManager.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "Platform/ML/Builder/GraphBuilder.hpp"
#include "Platform/ML/MLModel.hpp"
#include "Platform/ML/MLModelError.hpp"
#include "Platform/System/LargePages.hpp"
#include "Platform/System/PlatformError.hpp"
#include "SonvexAudio/Core/ML/MLArrayCache.hpp"
#include "SonvexAudio/Core/Results/ASRError.hpp"
#include "Tests/Support/ML/ModelFixtures.hpp"
#include "Tests/Support/Models/ModelFolders.hpp"
#include "Tests/Support/TransducerSets/ToneSets.hpp"

namespace sonvex {
namespace {

namespace fs = std::filesystem;
using platform::ml::MLMultiArrayDataType;
using testing::loadThroughHub;
using testing::LogCapture;
using testing::speak;
using testing::tonePieces;

// Gives the kind of the ASRError that run throws. Nothing thrown records a test failure, and other
// exception types propagate to the test.
ASRError::Kind asrFailure(const std::function<void()>& run) {
    try {
        run();
    } catch (const ASRError& error) {
        return error.kind();
    }
    ADD_FAILURE() << "no ASRError";
    return ASRError::Kind::unsupportedPlatform;
}

// An empty string means run finished without an exception.
std::string failureText(const std::function<void()>& run) {
    try {
        run();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "";
}

// What is left on a progress stream, and the error that ended it.
std::pair<std::vector<double>, std::string> drain(ProgressStream stream) {
    std::vector<double> values;
    try {
        while (const auto value = stream.next()) values.push_back(*value);
    } catch (const std::exception& error) {
        return {values, error.what()};
    }
    return {values, ""};
}

TEST(AsrManager, WithoutModelsEveryTranscriptionIsRefused) {
    AsrManager manager;
    EXPECT_FALSE(manager.isAvailable());
    // These values hold before any models are loaded: two decoder layers, chunk context on unless
    // configured off, and the listed punctuation ids.
    EXPECT_EQ(manager.decoderLayerCount(), 2);
    EXPECT_TRUE(manager.usesMelChunkContext());
    EXPECT_FALSE(AsrManager(ASRConfig({.melChunkContext = false})).usesMelChunkContext());
    EXPECT_TRUE(manager.encoderLadderSeconds().empty());
    EXPECT_EQ(*manager.punctuationTokenIds(), (std::unordered_set<int>{7883, 7956, 8020}));

    TdtDecoderState state(2);
    const std::vector<float> quiet(4800, 0.0f);
    // 4800 samples is the shortest length transcribe accepts, 0.3 s at 16000 per second.
    EXPECT_EQ(asrFailure([&] { manager.transcribe(quiet, state); }), ASRError::Kind::notInitialized);
    // Even 100 samples, below the minimum length, give notInitialized, so the model check runs
    // before the length check.
    EXPECT_EQ(asrFailure([&] { manager.transcribe(std::vector<float>(100, 0.0f), state); }),
              ASRError::Kind::notInitialized);
    EXPECT_EQ(asrFailure([&] { manager.transcribeDiskBacked("/nonexistent.wav", state); }),
              ASRError::Kind::notInitialized);
    EXPECT_EQ(asrFailure([&] { manager.decodeWindow(quiet, std::nullopt, std::nullopt, {}, state, {}); }),
              ASRError::Kind::notInitialized);

    // A long array also ends the progress stream with the same error.
    manager.waitForBackgroundWork();
    const ProgressStream stream = manager.transcriptionProgressStream();
    // 240001 samples is one past the 240000-sample window and takes the long-audio route. The
    // drained stream then holds a single 0.0 and ends with the not-initialized message.
    EXPECT_EQ(asrFailure([&] { manager.transcribe(std::vector<float>(240001, 0.0f), state); }),
              ASRError::Kind::notInitialized);
    const auto [values, error] = drain(stream);
    EXPECT_EQ(values, (std::vector<double>{0.0}));
    EXPECT_EQ(error, "AsrManager not initialized. Call initialize() first.");
}

// The stream opened at construction is the one a client gets; the progress
// callback reports on it clamped and does nothing once the manager is gone,
// whose end also ends the stream.
TEST(AsrManager, ProgressCallbackReportsOnTheOpenStreamAndOutlivesTheManager) {
    AsrManager::ProgressHandler handler;
    std::optional<ProgressStream> stream;
    {
        AsrManager manager;
        manager.waitForBackgroundWork();
        stream = manager.transcriptionProgressStream();
        handler = manager.progressHandler();
        // Reports are clamped to [0, 1]: -1.0 becomes 0.0 and 2.0 becomes 1.0, after the 0.0 the
        // stream already holds.
        handler(0.4);
        manager.reportProgress(-1.0);
        handler(2.0);
        // Asking again returns the same stream, not a new one.
        EXPECT_TRUE(manager.transcriptionProgressStream() == *stream);
    }
    // The manager is gone, so this call adds nothing, and drain finishes without an error.
    handler(0.5);
    const auto [values, error] = drain(*stream);
    EXPECT_EQ(values, (std::vector<double>{0.0, 0.4, 0.0, 1.0}));
    EXPECT_EQ(error, "");
}

TEST(AsrManager, StateFollowsTheHeldModelSet) {
    platform::ml::testing::ScratchFolder scratch;
    const AsrModels fused = loadThroughHub(AsrModelVersion::tdtCtc110m, scratch.path());
    const AsrModels v3 = loadThroughHub(AsrModelVersion::v3, scratch.path());

    AsrManager manager(ASRConfig(), fused);
    EXPECT_TRUE(manager.isAvailable());
    // The fused tdtCtc110m set has one decoder layer and its own punctuation ids.
    EXPECT_EQ(manager.decoderLayerCount(), 1);
    EXPECT_TRUE(manager.usesMelChunkContext());
    EXPECT_EQ(*manager.punctuationTokenIds(), (std::unordered_set<int>{1000, 1001, 1002}));
    EXPECT_FALSE(AsrManager(ASRConfig({.melChunkContext = false}), fused).usesMelChunkContext());

    LogCapture log;
    manager.loadModels(v3);
    EXPECT_EQ(log.messages("ASR"), (std::vector<std::string>{"Loading AsrManager with provided models",
                                                             "AsrManager loaded successfully with provided models"}));
    EXPECT_EQ(manager.models()->version, AsrModelVersion::v3);
    EXPECT_EQ(manager.decoderLayerCount(), 2);
    // For v3 the chunk context is off unless the configuration sets it, as the next line does.
    EXPECT_FALSE(manager.usesMelChunkContext());
    EXPECT_TRUE(AsrManager(ASRConfig({.melChunkContext = true}), v3).usesMelChunkContext());
    // The encoder ladder stays empty without models and is filled from the loaded v3 set.
    EXPECT_EQ(manager.encoderLadderSeconds(), (std::vector<double>{5, 10, 15}));
    EXPECT_EQ(*manager.punctuationTokenIds(), (std::unordered_set<int>{7883, 7956, 8020}));
    EXPECT_EQ(manager.vocabulary()->at(100), "\u2581the");

    // A model set without an encoder is usable only as the fused version.
    AsrModels noEncoder = v3;
    noEncoder.encoder = nullptr;
    EXPECT_FALSE(AsrManager(ASRConfig(), noEncoder).isAvailable());

    // cleanup() drops the models, keeps vocabulary and punctuation ids.
    manager.cleanup();
    EXPECT_TRUE(log.contains("AsrManager resources cleaned up", "ASR"));
    EXPECT_FALSE(manager.isAvailable());
    EXPECT_FALSE(manager.models());
    // After clean-up the layer count and chunk-context flag read the no-model values again.
    EXPECT_EQ(manager.decoderLayerCount(), 2);
    EXPECT_TRUE(manager.usesMelChunkContext());
    EXPECT_EQ(manager.vocabulary()->at(100), "\u2581the");
    EXPECT_EQ(*manager.punctuationTokenIds(), (std::unordered_set<int>{7883, 7956, 8020}));
    // The cache and idle-storage checks come after waitForBackgroundWork so any pending release
    // has finished.
    manager.waitForBackgroundWork();
    EXPECT_EQ(MLArrayCache::shared().keyCount(), 0u);
    EXPECT_EQ(platform::ml::MLModel::idleStorageBytes(), 0u);
}

TEST(AsrManager, ResetEmptiesThePoolAndKeepsTheModelsUsable) {
    platform::ml::testing::ScratchFolder scratch;
    AsrManager manager(ASRConfig(), loadThroughHub(AsrModelVersion::v3, scratch.path()));
    manager.waitForBackgroundWork();
    // After loading and background work, the shared cache holds spare [2, 1, 640] float arrays,
    // the shape of a two-layer decoder state.
    EXPECT_GT(MLArrayCache::shared().spareCount({2, 1, 640}, MLMultiArrayDataType::float32), 0u);
    const auto handler = [](const AsrManager::WindowProgress&) {};
    manager.setWindowHandler(handler);

    // A transcription leaves storage for the next one (where pools are on);
    // reset() gives it back.
    {
        const auto spoken = speak(AsrModelVersion::v3, tonePieces(AsrModelVersion::v3, 6));
        TdtDecoderState state(2);
        EXPECT_EQ(manager.transcribe(spoken.utterance.samples, state).text, spoken.text);
        if (!platform::heapIsChecked()) {
            EXPECT_GT(platform::ml::MLModel::idleStorageBytes(), 0u);
        }
    }
    manager.reset();
    manager.waitForBackgroundWork();
    // reset() empties both the array cache and idle model storage, yet the models and the window
    // handler remain.
    EXPECT_EQ(MLArrayCache::shared().keyCount(), 0u);
    EXPECT_EQ(platform::ml::MLModel::idleStorageBytes(), 0u);
    EXPECT_TRUE(manager.isAvailable());
    EXPECT_TRUE(manager.windowHandler());

    const auto spoken = speak(AsrModelVersion::v3, tonePieces(AsrModelVersion::v3, 6));
    TdtDecoderState state(2);
    EXPECT_EQ(manager.transcribe(spoken.utterance.samples, state).text, spoken.text);
    // The front end read the window where the caller holds it: no copy of
    // it was made or pooled.
    EXPECT_EQ(MLArrayCache::shared().spareCount({1, 240000}, MLMultiArrayDataType::float32), 0u);
    manager.setWindowHandler(nullptr);
    EXPECT_FALSE(manager.windowHandler());
}

TEST(AsrManager, LengthLimitsAndTheLongAudioRoute) {
    platform::ml::testing::ScratchFolder scratch;
    AsrManager manager(ASRConfig(), loadThroughHub(AsrModelVersion::v3, scratch.path()));
    TdtDecoderState state(2);

    // 4799 samples is one short of the 4800 minimum; the call is refused as invalidAudioData and
    // leaves the state without a last token.
    EXPECT_EQ(asrFailure([&] { manager.transcribe(std::vector<float>(4799, 0.0f), state); }),
              ASRError::Kind::invalidAudioData);
    EXPECT_FALSE(state.lastToken);

    // 4800 samples: one token at the very start, 0.3 s of audio.
    korvane::tone::ToneSpeechOptions tight;
    tight.leadingSilence = 0;
    tight.trailingSilence = 0;
    tight.totalSamples = 4800;
    const auto one = speak(AsrModelVersion::v3, tonePieces(AsrModelVersion::v3, 1), tight);
    const ASRResult shortest = manager.transcribe(one.utterance.samples, state);
    EXPECT_EQ(shortest.text, one.text);
    EXPECT_DOUBLE_EQ(shortest.duration, 0.3);
    // The state keeps the last emitted token, so a following call on it continues from there.
    EXPECT_EQ(state.lastToken, one.tokenIds.back());

    // 240000 samples: one window; the state continues from the last call.
    korvane::tone::ToneSpeechOptions full;
    full.totalSamples = 240000;
    const auto window = speak(AsrModelVersion::v3, tonePieces(AsrModelVersion::v3, 12), full);
    TdtDecoderState fresh(2);
    const ASRResult whole = manager.transcribe(window.utterance.samples, fresh);
    EXPECT_EQ(whole.text, window.text);
    // 240000 samples at 16000 per second is exactly 15.0 s, the longest single window.
    EXPECT_DOUBLE_EQ(whole.duration, 15.0);
    EXPECT_EQ(fresh.lastToken, window.tokenIds.back());

    // 240001 samples take the long-audio route and leave the state alone.
    std::vector<float> longer = window.utterance.samples;
    longer.push_back(0.0f);
    TdtDecoderState untouched(2);
    const auto hidden = untouched.hiddenState;
    // The long-audio route decodes with its own state. The caller's state keeps no last token, the
    // same hidden state and a zeroed cell state of 2 × 640.
    const ASRResult routed = manager.transcribe(longer, untouched);
    EXPECT_EQ(routed.text, window.text);
    // The duration is still samples over 16000, here 15.0000625 s.
    EXPECT_DOUBLE_EQ(routed.duration, 240001.0 / 16000.0);
    EXPECT_FALSE(untouched.lastToken);
    EXPECT_EQ(untouched.hiddenState, hidden);
    EXPECT_EQ(platform::ml::testing::elements(*untouched.cellState), std::vector<float>(2 * 640, 0.0f));
}

TEST(AsrManager, LanguageHintsAreIgnoredOutsideTheV3Family) {
    platform::ml::testing::ScratchFolder scratch;
    struct Case {
        AsrModelVersion version;
        std::optional<Language> language;
        std::vector<std::string> debugLines;
    };
    const Case cases[] = {
        {AsrModelVersion::tdtCtc110m,
         Language::english,
         {"Ignoring `language` hint: script filtering requires the v3 joint decoder; loaded model is tdtCtc110m."}},
        {AsrModelVersion::v2,
         Language::german,
         {"Ignoring `language` hint: script filtering requires the v3 joint decoder; loaded model is v2."}},
        {AsrModelVersion::tdtJa,
         Language::english,
         {"Ignoring `language` hint for tdtJa: TokenLanguageFilter currently supports Latin/Cyrillic only; Japanese "
          "output is always kept."}},
        {AsrModelVersion::tdtJa, std::nullopt, {}},
        {AsrModelVersion::v3, Language::english, {}},
    };
    for (const Case& each : cases) {
        // Each failure is tagged with the version's case name.
        SCOPED_TRACE(std::string(AsrModelVersions::caseName(each.version)));
        // A configuration with the v3 blank id: each window uses its version's own.
        AsrManager manager(ASRConfig(), loadThroughHub(each.version, scratch.path()));
        const auto spoken = speak(each.version, tonePieces(each.version, 8));
        // The state is sized by the loaded version's decoder layer count.
        TdtDecoderState state(manager.decoderLayerCount());
        LogCapture log;
        EXPECT_EQ(manager.transcribe(spoken.utterance.samples, state, each.language).text, spoken.text);
        std::vector<std::string> debug;
        // Only ASR debug records are compared; other categories and log types are left out.
        for (const auto& record : log.records()) {
            if (record.category == "ASR" && record.type == LogOutput::SystemLogType::debug)
                debug.push_back(record.message);
        }
        EXPECT_EQ(debug, each.debugLines);
        // Loading any version leaves config() with the v3 blank id 8192 and hidden size 1024.
        EXPECT_EQ(manager.config().tdtConfig().blankId, 8192);
        EXPECT_EQ(manager.config().encoderHiddenSize(), 1024);
    }
}

// cleanup() and loadModels() while windows decode on another thread: the
// manager holds the only references to each loaded set, so a decode that
// did not keep its own would run on freed models (the sanitizers see it).
// Every transcription either reads the speech or finds no models.
TEST(AsrManager, ModelsSwappedDuringDecodesStayAliveForThem) {
    platform::ml::testing::ScratchFolder scratch;
    // The hub load fills the scratch folder, and loadLocal then reads that folder directly in each
    // round.
    loadThroughHub(AsrModelVersion::v3, scratch.path());
    const fs::path folder = scratch.path() / folderName(Repo::parakeetV3);
    AsrManager manager(ASRConfig(), AsrModels::loadLocal(folder, AsrModelVersion::v3, std::nullopt));
    const auto spoken = speak(AsrModelVersion::v3, tonePieces(AsrModelVersion::v3, 8));

    // done stops the swapper early once the eight transcriptions have finished.
    std::atomic<bool> done = false;
    std::thread swapper([&] {
        for (int round = 0; round < 50 && !done; ++round) {
            const AsrModels next = AsrModels::loadLocal(folder, AsrModelVersion::v3, std::nullopt);
            // Between cleanup and loadModels the manager holds no models, which is when a
            // transcription gets notInitialized.
            manager.cleanup();
            manager.loadModels(next);
        }
    });
    for (int round = 0; round < 8; ++round) {
        TdtDecoderState state(2);
        try {
            EXPECT_EQ(manager.transcribe(spoken.utterance.samples, state).text, spoken.text);
        } catch (const ASRError& error) {
            EXPECT_EQ(error.kind(), ASRError::Kind::notInitialized);
        }
    }
    done = true;
    swapper.join();
    TdtDecoderState state(2);
    // After the swaps the manager holds the last loaded set and transcribes normally.
    EXPECT_EQ(manager.transcribe(spoken.utterance.samples, state).text, spoken.text);
}

TEST(AsrManager, CancelledWindowRunsNoModelAndReturnsItsArray) {
    platform::ml::testing::ScratchFolder scratch;
    AsrManager manager(ASRConfig(), loadThroughHub(AsrModelVersion::v3, scratch.path()));
    manager.waitForBackgroundWork();
    // The spare window-sized arrays are counted first, to check that the cancelled call returns
    // the one it took.
    const std::size_t spare = MLArrayCache::shared().spareCount({1, 240000}, MLMultiArrayDataType::float32);
    std::stop_source stop;
    // Stop is requested before the call, so the decode sees cancellation before any model runs.
    stop.request_stop();
    TdtDecodeOptions options;
    options.stopToken = stop.get_token();
    TdtDecoderState state(2);
    EXPECT_THROW(manager.decodeWindow(std::vector<float>(240000, 0.0f), std::nullopt, std::nullopt, {}, state, options),
                 platform::CancellationError);
    EXPECT_EQ(MLArrayCache::shared().spareCount({1, 240000}, MLMultiArrayDataType::float32), spare);
    EXPECT_FALSE(state.lastToken);
}

// A fused front end that gives "encoder" [1, 512, 188] and, when asked, an
// "encoder_length".
std::shared_ptr<platform::ml::MLModel> fusedFrontEnd(bool withEncoder, bool withLength) {
    platform::ml::GraphBuilder graph;
    const auto audio = graph.addInput("audio_signal", MLMultiArrayDataType::float32, {1, 240000});
    const auto length = graph.addInput("audio_length", MLMultiArrayDataType::int32, {1});
    // The first 512 × 188 = 96256 samples are reshaped, giving the encoder's output shape without
    // any real computation.
    const auto frames = graph.reshape(graph.slice(audio, {1}, {0}, {512 * 188}), {1, 512, 188});
    graph.addOutput(withEncoder ? "encoder" : "features", frames);
    // encoder_length is the input length passed through unchanged.
    if (withLength) graph.addOutput("encoder_length", graph.identity(length));
    return graph.makeModel();
}

TEST(AsrManager, EncoderOutputsMustBeThere) {
    platform::ml::testing::ScratchFolder scratch;
    AsrModels models = loadThroughHub(AsrModelVersion::tdtCtc110m, scratch.path());
    const std::vector<float> window(240000, 0.0f);
    const auto failure = [&](bool withEncoder, bool withLength) {
        // The tdtCtc110m set's preprocessor is replaced by the built front end, so the window
        // decode finds only the outputs named here.
        models.preprocessor = fusedFrontEnd(withEncoder, withLength);
        AsrManager manager(ASRConfig(), models);
        TdtDecoderState state(1);
        return failureText([&] { manager.decodeWindow(window, std::nullopt, std::nullopt, {}, state, {}); });
    };
    // Without encoder_length the decode fails on the length, with a misnamed output it fails on
    // the encoder, and with both it runs through.
    EXPECT_EQ(failure(true, false), "ASR processing failed: Invalid encoder output length");
    EXPECT_EQ(failure(false, true), "ASR processing failed: Invalid encoder output");
    EXPECT_EQ(failure(true, true), "");
    // A window longer than the preprocessor's fixed input fails with the runtime's shape error.
    AsrManager manager(ASRConfig(), models);
    TdtDecoderState state(1);
    // 240001 samples exceed the front end's fixed [1, 240000] input.
    EXPECT_THROW(manager.decodeWindow(std::vector<float>(240001, 0.0f), std::nullopt, std::nullopt, {}, state, {}),
                 platform::ml::MLModelError);
}

}  // namespace
}  // namespace sonvex
