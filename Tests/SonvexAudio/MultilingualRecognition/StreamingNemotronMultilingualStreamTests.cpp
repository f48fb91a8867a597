// The multilingual recogniser's stream: audio pushed in blocks, chunked,
// gated, encoded (prefetched or inline, single, split or stateful), decoded
// and finished, on the multilingual tone set.
#include "SonvexAudio/MultilingualRecognition/StreamingNemotronMultilingualAsrManager.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Platform/ML/MLFeatureProvider.hpp"
#include "Platform/ML/MLModelError.hpp"
#include "Platform/ML/MLMultiArray.hpp"
#include "Platform/ML/MLPredictionFault.hpp"
#include "Platform/Media/PCMBuffer.hpp"
#include "Platform/System/PlatformError.hpp"
#include "SonvexAudio/Core/Results/ASRError.hpp"
#include "SonvexAudio/Hub/ModelHub.hpp"
#include "SonvexAudio/MultilingualRecognition/SharedNemotronMultilingualModels.hpp"
#include "SonvexAudio/MultilingualRecognition/StreamingNemotronMultilingualEncoderRun.hpp"
#include "SonvexAudio/StreamingRecognition/NemotronMultilingualTokenizer.hpp"
#include "SonvexAudio/Vocabulary/CustomVocabularyTerm.hpp"
#include "Tests/SonvexAudio/MultilingualRecognition/MultilingualDecodeRuns.hpp"
#include "Tests/SonvexAudio/MultilingualRecognition/MultilingualFolders.hpp"
#include "Tests/Support/HubNetwork/NetworkTestSupport.hpp"
#include "Tests/Support/HubNetwork/ServedModelsRoot.hpp"
#include "Tests/Support/Log/LogCapture.hpp"
#include "Tests/Support/Models/ModelFolders.hpp"
#include "Tests/Support/MultilingualSets/MultilingualToneStream.hpp"
#include "Tests/Support/ToneSpeech/ToneScripts.hpp"
#include "Tools/MultilingualModels/MultilingualModelSet.hpp"
#include "Tools/ToneSpeech/ToneSynthesiser.hpp"

namespace sonvex {
namespace {

namespace fs = std::filesystem;
using Manager = StreamingNemotronMultilingualAsrManager;
using korvane::tools::MultilingualModelSet;
using platform::ml::MLPredictionFault;
using platform::ml::MLPredictionHold;
using testing::LogCapture;
using testing::MultilingualFolders;
using testing::ScopedEnvironment;

// Appends each decode model's bundle name, with ".mlmodelc", after the given items.
std::vector<std::string> withDecodeModels(std::vector<std::string> items) {
    for (const std::string& model : MultilingualModelSet::decodeModels()) items.push_back(model + ".mlmodelc");
    return items;
}

// The three encoder forms over one set of decode models.
enum class EncoderForm { single, stateful, split };

// Gives the form's name for traces; the empty string is returned only for a value outside the
// enumeration.
std::string nameOf(EncoderForm form) {
    switch (form) {
        case EncoderForm::single:
            return "single";
        case EncoderForm::stateful:
            return "stateful";
        case EncoderForm::split:
            return "split";
    }
    return "";
}

// The split form's folder is built for `Manager::splitEncoderChunkMs`; the other two are built for
// 1120 ms chunks.
fs::path folderFor(EncoderForm form) {
    switch (form) {
        case EncoderForm::single:
            return MultilingualFolders::shared("stream-single", 1120, withDecodeModels(MultilingualFolders::minimal()));
        case EncoderForm::stateful:
            return MultilingualFolders::shared("everything", 1120, MultilingualFolders::everything());
        case EncoderForm::split:
            return MultilingualFolders::shared("stream-split", Manager::splitEncoderChunkMs,
                                               withDecodeModels(MultilingualFolders::minimal()));
    }
    return {};
}

// The split form also passes the folder of split encoder pieces.
void load(Manager& manager, EncoderForm form) {
    if (form == EncoderForm::split) {
        manager.loadModels(folderFor(form), MultilingualFolders::splitPieces());
    } else {
        manager.loadModels(folderFor(form));
    }
}

using testing::Transcript;

// Pushes the samples in blocks of `block` samples, then finishes.
Transcript transcribe(Manager& manager, std::span<const float> samples, std::size_t block) {
    // The last block is shorter when the size is not a multiple of `block`. For example, 10000
    // samples in blocks of 4097 are pushed as 4097, 4097 and 1806.
    for (std::size_t at = 0; at < samples.size(); at += block)
        manager.process(samples.subspan(at, std::min(block, samples.size() - at)));
    // Finishing flushes what is buffered and returns the text with per-token timings.
    auto [text, timings] = manager.finishWithTokenTimings();
    return {std::move(text), std::move(timings)};
}

// `maxSamples` is at least 160000 and at least 40000 above the minimum. With the default of 120000
// it is 160000; with 150000 it would be 190000.
korvane::test::ToneScript script(std::uint64_t seed, std::int64_t minSamples = 120000) {
    korvane::test::ToneScriptOptions options;
    options.minSamples = minSamples;
    options.maxSamples = std::max<std::int64_t>(minSamples + 40000, 160000);
    options.minTokens = 12;
    options.maxPause = 1.5;
    return korvane::test::randomToneScript(seed, MultilingualModelSet::scriptSlots(), options);
}

// The truth as the recogniser times it: ids with the frame they are heard
// in, always the one after the burst's first frame.
std::vector<std::int64_t> idsOf(const std::vector<TokenTiming>& timings) {
    std::vector<std::int64_t> ids;
    for (const TokenTiming& timing : timings) ids.push_back(timing.tokenId);
    return ids;
}

// Truth tokens whose piece starts with "<" are dropped before comparing, since the transcript's
// timings must not list them.
void expectTruth(const korvane::tone::ToneUtterance& utterance, const Transcript& transcript) {
    const auto truth = korvane::test::multilingual::truthOf(utterance);
    std::vector<std::int64_t> ids;
    std::vector<std::int64_t> frames;
    for (std::size_t index = 0; index < truth.ids.size(); ++index) {
        if (MultilingualModelSet::pieces().at(truth.ids[index]).starts_with("<")) continue;
        ids.push_back(truth.ids[index]);
        frames.push_back(truth.frames[index]);
    }
    ASSERT_EQ(idsOf(transcript.timings), ids);
    for (std::size_t index = 0; index < ids.size(); ++index) {
        // Each token starts one frame after its truth frame, at 0.08 s per frame. Truth frame 10,
        // for example, gives 11 × 0.08 = 0.88 s.
        EXPECT_NEAR(transcript.timings[index].startTime, static_cast<double>(frames[index] + 1) * 0.08, 1e-9)
            << "token " << index;
        EXPECT_NEAR(transcript.timings[index].endTime - transcript.timings[index].startTime, 0.08, 1e-9);
    }
}

TEST(StreamingNemotronMultilingualStream, EveryEncoderFormAndBlockSizeGivesTheSameTranscript) {
    // Seeds 3 and 17. The first run of each seed (single encoder, whole utterance in one block) is
    // checked against the truth and becomes the reference that every other run must equal.
    for (const std::uint64_t seed : {3u, 17u}) {
        const auto spoken = script(seed);
        SCOPED_TRACE(spoken.description());
        std::optional<Transcript> reference;
        for (const EncoderForm form : {EncoderForm::single, EncoderForm::stateful, EncoderForm::split}) {
            Manager manager(nullptr);
            load(manager, form);
            // The chunk length comes from each loaded form's own configuration, so it may differ
            // for the split form.
            const std::size_t chunk = static_cast<std::size_t>(manager.config().chunkSamples());
            // Single samples too, over several chunks, a pause and a padded end.
            const auto& truth = spoken.utterance.truth;
            // These preconditions make sure the script exercises the cases: more than three
            // chunks, a partial last chunk, and some gap of more than three frames between
            // consecutive spoken tokens.
            ASSERT_GT(spoken.utterance.samples.size(), 3 * chunk);
            ASSERT_NE(spoken.utterance.samples.size() % chunk, 0u);
            ASSERT_TRUE(std::adjacent_find(truth.begin(), truth.end(), [](const auto& before, const auto& after) {
                            return after.startSample - before.startSample > 3 * korvane::tone::frameSamples;
                        }) != truth.end());
            for (const std::size_t block :
                 {spoken.utterance.samples.size(), chunk * 3 / 2, std::size_t{4097}, std::size_t{1}}) {
                SCOPED_TRACE(nameOf(form) + ", blocks of " + std::to_string(block));
                // Each block size starts from a fresh stream on the same loaded manager.
                manager.reset();
                const Transcript transcript = transcribe(manager, spoken.utterance.samples, block);
                if (!reference) {
                    reference = transcript;
                    expectTruth(spoken.utterance, transcript);
                }
                EXPECT_EQ(transcript, *reference);
            }
        }
    }
}

// The utterance's truth without its tokens of one id.
korvane::tone::ToneUtterance without(korvane::tone::ToneUtterance utterance, std::int32_t id) {
    // Removes every spoken token whose slot maps to `id`, keeping the samples as they were.
    std::erase_if(utterance.truth, [&](const korvane::tone::SpokenToken& token) {
        return MultilingualModelSet::vocabulary().tokenOfSlot(token.slot)->tokenId == id;
    });
    return utterance;
}

// A run of the single-encoder set on one script, the reference the other
// runs of a test compare with.
struct SingleRun {
    // `spoken` is declared before `reference`, so it is built first and the lambda below can use
    // it.
    korvane::test::ToneScript spoken = script(5);
    Transcript reference = [this] {
        Manager manager(nullptr);
        load(manager, EncoderForm::single);
        return transcribe(manager, spoken.utterance.samples, spoken.utterance.samples.size());
    }();
};

TEST(StreamingNemotronMultilingualStream, PrefetchAppendingAndResetsLeaveTheTranscriptAsItIs) {
    const SingleRun run;
    SCOPED_TRACE(run.spoken.description());
    expectTruth(run.spoken.utterance, run.reference);
    const auto& samples = run.spoken.utterance.samples;

    // Between chunks the callback sees the next chunk's prefetched encoder
    // output waiting, unless the prefetch is switched off.
    for (const std::optional<std::string>& disabled : {std::optional<std::string>(), std::optional<std::string>("0")}) {
        SCOPED_TRACE(disabled ? "prefetch off" : "prefetch on");
        const ScopedEnvironment variable("SONVEXAUDIO_DISABLE_TRIPLE_STAGE", disabled);
        Manager manager(nullptr);
        load(manager, EncoderForm::single);
        bool sawPrefetched = false;
        manager.setPartialCallback([&](const std::string&) {
            // The callback runs during `process`, so it sees the stream between chunks.
            sawPrefetched = sawPrefetched || manager.inspectStream().prefetchedEncoded != nullptr;
        });
        EXPECT_EQ(transcribe(manager, samples, samples.size()), run.reference);
        EXPECT_EQ(sawPrefetched, !disabled);
        // After finishing, no prefetched encoder output is left waiting.
        EXPECT_EQ(manager.inspectStream().prefetchedEncoded, nullptr);

        // The same audio after a reset, and buffered by appendAudio alone.
        manager.reset();
        EXPECT_EQ(transcribe(manager, samples, samples.size()), run.reference);
        manager.reset();
        // `appendAudio` only buffers; no chunk is processed until `finishWithTokenTimings` decodes
        // the whole buffer.
        manager.appendAudio(platform::PCMBuffer::mono(samples, 16000));
        EXPECT_EQ(manager.inspectStream().processedChunks, 0);
        auto [text, timings] = manager.finishWithTokenTimings();
        EXPECT_EQ((Transcript{text, timings}), run.reference);
    }

    // A prefetch that fails is no result: the next chunk encodes inline.
    Manager manager(nullptr);
    load(manager, EncoderForm::single);
    const LogCapture log;
    // Encoder call index 1 fails. With the prefetch on, that is the call after the first chunk's
    // own encode, which the warning below ties to the next chunk's prefetch.
    const MLPredictionFault fault("encoder.mlmodelc", 1);
    EXPECT_EQ(transcribe(manager, samples, samples.size()), run.reference);
    EXPECT_TRUE(fault.fired());
    const auto warnings = log.lines("warning");
    EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(), [](const std::string& line) {
        return line.find("Prefetch of the next chunk failed; it will be encoded inline") != std::string::npos;
    })) << ::testing::PrintToString(warnings);
}

TEST(StreamingNemotronMultilingualStream, AFailedModelCallLeavesTheChunkToBeDecodedAgain) {
    const SingleRun run;
    SCOPED_TRACE(run.spoken.description());
    const auto& samples = run.spoken.utterance.samples;
    // `skip` is the index of the bundle's call that fails. `prefetch` leaves the prefetch variable
    // unset. `speculative` turns the speculative scan on.
    struct Case {
        EncoderForm form;
        const char* bundle;
        std::int64_t skip;
        bool prefetch;
        bool speculative;
    };
    // With the prefetch on, a failed decode also puts back the next chunk's
    // prefetched encoder output that it had taken over.
    for (const Case& item : {Case{EncoderForm::single, "encoder.mlmodelc", 3, false, false},
                             Case{EncoderForm::stateful, "encoder_v2.mlmodelc", 2, false, false},
                             Case{EncoderForm::single, "decoder_joint_argmax.mlmodelc", 40, true, false},
                             Case{EncoderForm::stateful, "decoder_joint_argmax.mlmodelc", 75, true, false},
                             Case{EncoderForm::single, "joint_noencproj_batched.mlmodelc", 20, true, true},
                             Case{EncoderForm::single, "decoder.mlmodelc", 30, true, true}}) {
        SCOPED_TRACE(nameOf(item.form) + ", " + item.bundle + " #" + std::to_string(item.skip));
        // `nullopt` unsets the variable, so the prefetch is on; an empty string sets it, which
        // turns the prefetch off.
        const ScopedEnvironment prefetch("SONVEXAUDIO_DISABLE_TRIPLE_STAGE",
                                         item.prefetch ? std::nullopt : std::optional<std::string>(""));
        const ScopedEnvironment scan("SONVEXAUDIO_ENABLE_SMART_SPECULATIVE", item.speculative ? "1" : "0");
        Manager manager(nullptr);
        load(manager, item.form);
        const MLPredictionFault fault(item.bundle, item.skip);
        // All samples in one call; the faulted model call surfaces as `MLModelError`.
        EXPECT_THROW(manager.process(samples), platform::ml::MLModelError);
        EXPECT_TRUE(fault.fired());
        const auto stalled = manager.inspectStream();
        // The call stopped before every whole chunk in the samples was processed.
        EXPECT_LT(stalled.processedChunks, static_cast<std::int64_t>(samples.size()) / manager.config().chunkSamples());
        // Nothing of the failed chunk stayed: the next call decodes it again.
        manager.process(std::span<const float>());
        auto [text, timings] = manager.finishWithTokenTimings();
        EXPECT_EQ((Transcript{text, timings}), run.reference);
    }
}

TEST(StreamingNemotronMultilingualStream, TheSpeculativeScanAndTheGreedyPathsGiveOneTranscript) {
    // Script tokens with the weak tone among them, which only a bias on
    // "korvane" lifts above the blank.
    std::mt19937_64 random(77);
    const auto slots = MultilingualModelSet::scriptSlots();
    std::vector<std::vector<int>> words;
    for (int word = 0; word < 14; ++word) {
        std::vector<int> pieces;
        // Words 1, 5, 9 and 13 begin with the weak token.
        if (word % 4 == 1) pieces.push_back(MultilingualModelSet::slotOf(MultilingualModelSet::weakTokenId));
        // Each word then gets one or two random script pieces.
        for (int piece = 0; piece < 1 + static_cast<int>(random() % 2); ++piece)
            pieces.push_back(slots[random() % slots.size()]);
        words.push_back(pieces);
    }
    korvane::tone::ToneSpeechOptions options;
    options.wordPause = 0.4;
    options.startOffset = 500;
    const auto spoken = korvane::tone::ToneSynthesiser::speakWords(words, options);

    for (const bool biased : {false, true}) {
        SCOPED_TRACE(biased ? "bias on korvane" : "no bias");
        std::optional<Transcript> greedy;
        for (const char* speculative : {"0", "1"}) {
            const ScopedEnvironment variable("SONVEXAUDIO_ENABLE_SMART_SPECULATIVE", speculative);
            Manager manager(nullptr);
            load(manager, EncoderForm::single);
            if (biased) manager.setCustomVocabulary({CustomVocabularyTerm("korvane")});
            const Transcript transcript = transcribe(manager, spoken.samples, 12000);
            // Speculative windows are counted only when the scan is enabled.
            EXPECT_EQ(manager.specWindowsTotal() > 0, std::string(speculative) == "1");
            if (!greedy) {
                greedy = transcript;
                const auto ids = idsOf(transcript.timings);
                // The weak token is heard only with the bias. Without it, the transcript is the
                // truth with the weak tokens removed.
                const bool heardWeak =
                    std::find(ids.begin(), ids.end(), MultilingualModelSet::weakTokenId) != ids.end();
                EXPECT_EQ(heardWeak, biased);
                if (!biased) expectTruth(without(spoken, MultilingualModelSet::weakTokenId), transcript);
            } else {
                // The speculative run must match the greedy run with the same bias.
                EXPECT_EQ(transcript, *greedy);
            }
        }
    }
}

TEST(StreamingNemotronMultilingualStream, RecognisersOnOneSharedSetDecodeAtOnceAsAlone) {
    // The shared set is preloaded once and every manager below loads from it.
    const auto set = Manager::preloadShared(folderFor(EncoderForm::single));
    const auto first = script(21);
    const auto second = script(22);
    const auto alone = [&](const korvane::test::ToneScript& spoken) {
        Manager manager(nullptr);
        manager.loadFromShared(set);
        return transcribe(manager, spoken.utterance.samples, 7000);
    };
    const Transcript firstAlone = alone(first);
    const Transcript secondAlone = alone(second);
    expectTruth(first.utterance, firstAlone);
    expectTruth(second.utterance, secondAlone);

    Manager a(nullptr);
    Manager b(nullptr);
    a.loadFromShared(set);
    b.loadFromShared(set);
    Transcript fromA;
    Transcript fromB;
    // `b` decodes on another thread in 5000-sample blocks while `a` decodes here in 3000-sample
    // blocks. Both must match their runs alone.
    std::thread other([&] { fromB = transcribe(b, second.utterance.samples, 5000); });
    fromA = transcribe(a, first.utterance.samples, 3000);
    other.join();
    EXPECT_EQ(fromA, firstAlone);
    EXPECT_EQ(fromB, secondAlone);
}

TEST(StreamingNemotronMultilingualStream, AResetOrCleanupWhileAChunkAwaitsItsEncoderVoidsThatChunk) {
    const SingleRun run;
    SCOPED_TRACE(run.spoken.description());
    const auto& samples = run.spoken.utterance.samples;
    struct Case {
        bool prefetch;  // the third encoder call is the next chunk's prefetch, else the chunk's own
        bool cleanup;
    };
    for (const Case& item : {Case{false, false}, Case{true, false}, Case{false, true}, Case{true, true}}) {
        SCOPED_TRACE(std::string(item.prefetch ? "prefetched" : "inline") + (item.cleanup ? ", clean-up" : ", reset"));
        const ScopedEnvironment variable("SONVEXAUDIO_DISABLE_TRIPLE_STAGE",
                                         item.prefetch ? std::nullopt : std::optional<std::string>(""));
        Manager manager(nullptr);
        load(manager, EncoderForm::single);
        std::vector<std::string> partials;
        manager.setPartialCallback([&](const std::string& text) { partials.push_back(text); });

        // Encoder call index 2 blocks inside the prediction until `release()`.
        auto hold = std::make_unique<MLPredictionHold>("encoder.mlmodelc", 2);
        std::exception_ptr error;
        // Exceptions are caught on the worker thread so they can be checked after `join`.
        std::thread stream([&] {
            try {
                manager.process(samples);
            } catch (...) {
                error = std::current_exception();
            }
        });
        // Waits until the held call has been reached; by then at least one chunk is already done.
        ASSERT_TRUE(hold->waitUntilHeld());
        EXPECT_GT(manager.inspectStream().processedChunks, 0);
        if (item.cleanup)
            manager.cleanup();
        else
            manager.reset();
        // Snapshots of the new stream are taken after the reset or cleanup and before the held
        // call resumes.
        const auto fresh = manager.inspectStream();
        const auto models = manager.inspect();
        // Partials from before the reset are dropped, so only the ones the voided call might emit
        // are checked.
        partials.clear();
        hold->release();
        stream.join();
        // The hold is destroyed only after the thread has joined.
        hold.reset();

        // The voided call returned normally and wrote nothing into the new
        // stream.
        EXPECT_FALSE(error);
        const auto after = manager.inspectStream();
        EXPECT_EQ(after.processedChunks, 0);
        EXPECT_EQ(after.absoluteFrameBase, 0);
        EXPECT_EQ(after.bufferedSamples, 0);
        EXPECT_EQ(after.audioBufferOffset, 0);
        EXPECT_TRUE(after.accumulatedTokenIds.empty());
        EXPECT_EQ(after.prefetchedEncoded, nullptr);
        EXPECT_EQ(after.melCache, fresh.melCache);
        EXPECT_EQ(manager.inspect().cacheChannel, models.cacheChannel);
        EXPECT_EQ(manager.inspect().cacheLen, models.cacheLen);
        EXPECT_EQ(manager.inspect().lastToken, models.lastToken);
        EXPECT_TRUE(partials.empty()) << ::testing::PrintToString(partials);

        // The stream after it runs as a fresh one.
        if (item.cleanup) {
            // After cleanup the models are gone, so `process` throws until they are loaded again.
            EXPECT_THROW(manager.process(samples), ASRError);
            load(manager, EncoderForm::single);
        } else {
            // After a reset the stream is empty, so finishing gives empty text.
            EXPECT_EQ(manager.finish(), "");
        }
        EXPECT_EQ(transcribe(manager, samples, samples.size()), run.reference);
    }
}

TEST(StreamingNemotronMultilingualStream, BufferingFlushingAndFinishingFollowTheChunks) {
    Manager unloaded(nullptr);
    const std::vector<float> some(5000, 0.0f);
    // Without models, `process` and `finish` throw, but `appendAudio` still buffers the 5000
    // samples.
    EXPECT_THROW(unloaded.process(some), ASRError);
    EXPECT_THROW(unloaded.finish(), ASRError);
    EXPECT_EQ(unloaded.inspectStream().bufferedSamples, 0);
    unloaded.appendAudio(platform::PCMBuffer::mono(some, 16000));  // buffers all the same
    EXPECT_EQ(unloaded.inspectStream().bufferedSamples, 5000);
    EXPECT_EQ(unloaded.getPartialTranscript(), "");

    Manager manager(nullptr);
    load(manager, EncoderForm::single);
    const std::int64_t chunk = manager.config().chunkSamples();
    // 5000 samples are less than one chunk, so nothing is decoded yet.
    EXPECT_EQ(manager.process(some), "");
    EXPECT_EQ(manager.inspectStream().processedChunks, 0);
    // finish() pads what is left to one chunk.
    EXPECT_EQ(manager.finish(), "");
    auto view = manager.inspectStream();
    EXPECT_EQ(view.processedChunks, 1);
    EXPECT_EQ(view.bufferedSamples, 0);
    // The frame base advances by chunk / 1280 frames per chunk. At 16 kHz, 1280 samples are 0.08
    // s, the frame length the timings use.
    EXPECT_EQ(view.absoluteFrameBase, chunk / 1280);
    // The stats read as zero tokens, no language and one chunk.
    EXPECT_EQ(manager.lastDecodeStats(), (Manager::DecodeStats{0, std::nullopt, 1}));

    // Three chunks in one call, then nothing left for finish().
    manager.process(std::vector<float>(static_cast<std::size_t>(3 * chunk), 0.0f));
    view = manager.inspectStream();
    EXPECT_EQ(view.processedChunks, 4);
    // `bufferedSamples - audioBufferOffset` is the audio not yet consumed, here none.
    EXPECT_EQ(view.bufferedSamples - view.audioBufferOffset, 0);
    manager.finish();
    // A finish with nothing buffered adds no chunk.
    EXPECT_EQ(manager.inspectStream().processedChunks, 4);

    // A stop request ends the call before the next chunk; the audio stays.
    std::stop_source stop;
    stop.request_stop();
    // The stop is requested before the call, so it throws `CancellationError` before any chunk and
    // the two chunks stay buffered.
    EXPECT_THROW(manager.process(std::vector<float>(static_cast<std::size_t>(2 * chunk), 0.0f), stop.get_token()),
                 platform::CancellationError);
    EXPECT_EQ(manager.inspectStream().processedChunks, 4);
    manager.process(std::span<const float>());
    // An empty push decodes the two buffered chunks: 4 + 2 = 6.
    EXPECT_EQ(manager.inspectStream().processedChunks, 6);

    // Samples that are no sound are refused whole, before the front end
    // sees them; the stream goes on as it was.
    std::vector<float> wild(static_cast<std::size_t>(chunk) + 100, 0.25f);
    wild[10] = std::numeric_limits<float>::quiet_NaN();
    wild[20] = std::numeric_limits<float>::infinity();
    wild[30] = -std::numeric_limits<float>::infinity();
    wild[40] = 3.0e38f;
    const auto beforeWild = manager.inspectStream();
    try {
        manager.process(wild);
        ADD_FAILURE() << "accepted";
    } catch (const ASRError& error) {
        EXPECT_EQ(error.kind(), ASRError::Kind::invalidAudioData);
    }
    // Neither the buffer nor the chunk count moved, so a finish still works.
    EXPECT_EQ(manager.inspectStream().bufferedSamples, beforeWild.bufferedSamples);
    EXPECT_EQ(manager.inspectStream().processedChunks, beforeWild.processedChunks);
    EXPECT_NO_THROW(manager.finish());
}

TEST(StreamingNemotronMultilingualStream, TerminalPunctuationFollowsTheLanguage) {
    struct Case {
        const char* text;
        std::optional<std::string> language;
        const char* expected;
    };
    // The cases show the rules. Surrounding spaces are trimmed, the first letter is capitalised,
    // and "." is added unless the text already ends in a mark such as "?", "…" or "！". "zh" and
    // "ja-JP" get "。", but "ZH" gets ".". "ß" capitalises to "SS". Whitespace-only and empty text
    // stay unchanged.
    for (const Case& item :
         {Case{"  hello world ", std::nullopt, "Hello world."}, Case{"what?", std::nullopt, "What?"},
          Case{"hola\u2026", "es", "Hola\u2026"}, Case{"\u6771\u4eac", "zh", "\u6771\u4eac\u3002"},
          Case{"\u6771\u4eac\uFF01", "ja", "\u6771\u4eac\uFF01"}, Case{"desu", "ja-JP", "Desu\u3002"},
          Case{"ni hao", "ZH", "Ni hao."}, Case{"stra\u00dfe", "de", "Stra\u00dfe."},
          Case{"\u00dfo", std::nullopt, "SSo."}, Case{" \n\t ", "en", " \n\t "}, Case{"", "en", ""}}) {
        EXPECT_EQ(Manager::appendingTerminalPunctuation(item.text, item.language), item.expected) << item.text;
    }
}

// Two languages, each opened by its tag burst, in words of script tokens.
korvane::tone::ToneUtterance mixedLanguages(std::int32_t firstTag, std::int32_t secondTag, std::uint64_t seed) {
    // The seed makes the words reproducible. Each language contributes its tag word, then four
    // words of one to three random script pieces.
    std::mt19937_64 random(seed);
    const auto slots = MultilingualModelSet::scriptSlots();
    std::vector<std::vector<int>> words;
    for (const std::int32_t tag : {firstTag, secondTag}) {
        words.push_back({MultilingualModelSet::slotOf(tag)});
        for (int word = 0; word < 4; ++word) {
            std::vector<int> pieces;
            const auto length = 1 + random() % 3;
            for (std::uint64_t piece = 0; piece < length; ++piece) pieces.push_back(slots[random() % slots.size()]);
            words.push_back(pieces);
        }
    }
    korvane::tone::ToneSpeechOptions options;
    options.wordPause = 0.25;
    options.startOffset = 300;
    return korvane::tone::ToneSynthesiser::speakWords(words, options);
}

TEST(StreamingNemotronMultilingualStream, AServedSetLoadedOfflineTranscribesMixedLanguages) {
    testing::ServedModelsRoot models{"nemotron-multilingual"};
    models.registry.serveFolder(Repo::nemotronMultilingual,
                                korvane::test::multilingual::builtRoot() / "nemotron-multilingual");
    // The variant is downloaded before offline mode is turned on, so the load below must work from
    // the local folder alone.
    const fs::path folder = Manager::downloadVariant("en", 1120, models.scratch / "base", true);
    const testing::ScopedOfflineMode offline(true);
    Manager manager(nullptr);
    manager.loadModels(folder);
    // The tokenizer is built with the three tag ids. It decodes the truth ids into the plain text
    // the transcript must match, and that text contains no "<".
    const NemotronMultilingualTokenizer tokenizer(
        folder / "tokenizer.json",
        {MultilingualModelSet::englishTagId, MultilingualModelSet::germanTagId, MultilingualModelSet::japaneseTagId});

    struct Case {
        std::int32_t firstTag, secondTag;
        const char* language;
        const char* closing;
    };
    for (const Case& item :
         {Case{MultilingualModelSet::germanTagId, MultilingualModelSet::englishTagId, "de", "."},
          Case{MultilingualModelSet::japaneseTagId, MultilingualModelSet::germanTagId, "ja", "\u3002"}}) {
        SCOPED_TRACE(item.language);
        // The first tag id doubles as the random seed.
        const auto spoken = mixedLanguages(item.firstTag, item.secondTag, static_cast<std::uint64_t>(item.firstTag));
        const auto truth = korvane::test::multilingual::truthOf(spoken);
        manager.reset();
        // Punctuation is off for the first pass, so its text is the plain decoded truth.
        manager.setAppendTerminalPunctuation(false);
        const Transcript transcript = transcribe(manager, spoken.samples, 6000);
        const std::string plain = tokenizer.decode(truth.ids).text;
        EXPECT_EQ(transcript.text, plain);
        EXPECT_EQ(transcript.text.find('<'), std::string::npos);
        expectTruth(spoken, transcript);
        const auto chunk = static_cast<std::size_t>(manager.config().chunkSamples());
        // The chunk count is the sample count rounded up to whole chunks: audio of 2.1 chunks
        // counts as 3. The detected language is the first tag's.
        EXPECT_EQ(manager.lastDecodeStats(),
                  (Manager::DecodeStats{static_cast<std::int64_t>(truth.ids.size()), item.language,
                                        static_cast<std::int64_t>((spoken.samples.size() + chunk - 1) / chunk)}));
        EXPECT_EQ(manager.detectedLanguage(), item.language);

        manager.reset();
        manager.setAppendTerminalPunctuation(true);
        const std::string punctuated = transcribe(manager, spoken.samples, spoken.samples.size()).text;
        // The punctuated text equals the static helper applied to the plain text, ending in "."
        // for German and "。" for Japanese.
        EXPECT_EQ(punctuated, Manager::appendingTerminalPunctuation(plain, std::string(item.language)));
        EXPECT_TRUE(punctuated.ends_with(item.closing)) << punctuated;
        // The next utterance of the stream is empty, and so is its text.
        EXPECT_EQ(manager.finish(), "");
        EXPECT_EQ(manager.lastDecodeStats().tokenCount, 0);
    }
}

// Runs `body` in a child process whose environment sets the gate (read once
// per process); the child exits 0 when `body` finds nothing wrong.
void expectInChild(const std::vector<std::pair<const char*, std::string>>& variables,
                   const std::function<std::string()>& body) {
    // The threadsafe style re-runs the test binary for the child, so the variables set inside it
    // never reach the parent.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::vector<std::unique_ptr<ScopedEnvironment>> set;
            for (const auto& [name, value] : variables) set.push_back(std::make_unique<ScopedEnvironment>(name, value));
            const std::string failure = body();
            std::cerr << failure;
            std::exit(failure.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// The gate's effect on one chunk pushed alone: decoded or skipped, and the
// counters after it.
struct GateStep {
    // `chunk` is one of "loud", "quiet", "equal" or "nan". `decoded` says whether that chunk
    // should be decoded or skipped.
    const char* chunk;
    bool decoded;
};

// Pushes one chunk per step and checks the counters after each one. Every chunk counts in
// `chunkCount` and in the frame base, whether decoded or skipped; only decoded chunks count in
// `processedChunks`. A refused "nan" step counts nowhere.
std::string runGate(const std::vector<GateStep>& steps) {
    Manager manager(nullptr);
    load(manager, EncoderForm::single);
    const std::int64_t chunk = manager.config().chunkSamples();
    const std::int64_t frames = chunk / 1280;
    const auto noise = korvane::tone::ToneSynthesiser::voiceLikeNoise(static_cast<double>(chunk) / 16000.0, 0.05);
    std::int64_t decoded = 0;
    std::int64_t skipped = 0;
    std::int64_t count = 0;
    std::string failures;
    for (std::size_t index = 0; index < steps.size(); ++index) {
        const std::string kind = steps[index].chunk;
        std::vector<float> samples(static_cast<std::size_t>(chunk), 0.0f);
        // A quiet chunk is all zeros, a loud one is voice-like noise at 0.05, and an "equal" chunk
        // is a constant 0.01, exactly the threshold used below.
        if (kind == "loud") samples.assign(noise.begin(), noise.begin() + chunk);
        if (kind == "equal") samples.assign(samples.size(), 0.01f);
        if (kind == "nan") {
            // Refused before the gate measures it: no chunk, no change.
            samples[100] = std::numeric_limits<float>::quiet_NaN();
            try {
                manager.process(samples);
                failures += "step " + std::to_string(index) + " (nan): accepted\n";
            } catch (const ASRError& error) {
                if (error.kind() != ASRError::Kind::invalidAudioData)
                    failures += "step " + std::to_string(index) + " (nan): " + error.what() + "\n";
            }
        } else {
            manager.process(samples);
            (steps[index].decoded ? decoded : skipped) += 1;
            ++count;
        }
        const auto view = manager.inspectStream();
        // Mismatches are collected as text, so the child can report every one of them at once.
        if (view.processedChunks != decoded || manager.vadSkipCount() != skipped || manager.chunkCount() != count ||
            view.absoluteFrameBase != count * frames)
            failures += "step " + std::to_string(index) + " (" + kind + "): decoded " +
                        std::to_string(view.processedChunks) + ", skipped " + std::to_string(manager.vadSkipCount()) +
                        ", chunks " + std::to_string(manager.chunkCount()) + ", frame base " +
                        std::to_string(view.absoluteFrameBase) + "\n";
    }
    return failures;
}

TEST(StreamingNemotronMultilingualStream, TheLoudnessGateSkipsQuietChunksPastTheHangover) {
    const std::pair<const char*, std::string> threshold{"SONVEXAUDIO_VAD_RMS_THRESHOLD", "0.01"};
    // Blank rescue is switched off in every child run.
    const std::pair<const char*, std::string> noRescue{"SONVEXAUDIO_DISABLE_BLANK_RESCUE", "1"};
    expectInChild({threshold, noRescue}, [] {
        // With the default hangover, the first quiet chunk after a loud one is still decoded and
        // later ones are skipped. An "equal" chunk counts as loud, and a refused "nan" chunk does
        // not break the quiet run.
        return runGate({{"loud", true},
                        {"quiet", true},
                        {"quiet", false},
                        {"quiet", false},
                        {"loud", true},
                        {"quiet", true},
                        {"equal", true},  // the threshold itself is loud and ends the run
                        {"quiet", true},
                        {"nan", false},  // refused: the quiet run goes on
                        {"quiet", false},
                        {"loud", true},
                        {"quiet", true},
                        {"quiet", false}});
    });
    // With the hangover variable set to "1", the first quiet chunk after a loud one is already
    // skipped.
    expectInChild({threshold, noRescue, {"SONVEXAUDIO_VAD_HANGOVER_CHUNKS", "1"}}, [] {
        return runGate({{"loud", true}, {"quiet", false}, {"quiet", false}, {"loud", true}});
    });
    // Without a threshold even digital silence is decoded.
    expectInChild({noRescue}, [] { return runGate({{"quiet", true}, {"quiet", true}, {"quiet", true}}); });
}

// --- Blank-span rescue and partial transcripts ---

// Words of lexical script tokens with long pauses between them (a span
// ends and is judged alone), and `lone` spoken as the word at `at`.
korvane::tone::ToneUtterance wordsAround(std::int32_t lone, std::size_t at, std::uint64_t seed, std::size_t count = 9) {
    // Keeps only script slots whose piece has lexical content. The word at `at` is `lone` alone;
    // every other word has one or two lexical pieces, with 0.7 s pauses between words.
    std::mt19937_64 random(seed);
    std::vector<int> slots;
    for (const int slot : MultilingualModelSet::scriptSlots()) {
        const auto token = MultilingualModelSet::vocabulary().tokenOfSlot(slot)->tokenId;
        if (Manager::hasLexicalContent(MultilingualModelSet::pieces().at(token))) slots.push_back(slot);
    }
    std::vector<std::vector<int>> words;
    for (std::size_t word = 0; word < count; ++word) {
        if (word == at) {
            words.push_back({MultilingualModelSet::slotOf(lone)});
            continue;
        }
        std::vector<int> pieces;
        const auto length = 1 + random() % 2;
        for (std::uint64_t piece = 0; piece < length; ++piece) pieces.push_back(slots[random() % slots.size()]);
        words.push_back(pieces);
    }
    korvane::tone::ToneSpeechOptions options;
    options.wordPause = 0.7;
    options.startOffset = 200;
    return korvane::tone::ToneSynthesiser::speakWords(words, options);
}

// True if any message in the streaming category starts with `beginning`.
bool loggedStarting(const LogCapture& log, const std::string& beginning) {
    const auto messages = log.messages("NemotronMultilingualStreaming");
    return std::any_of(messages.begin(), messages.end(),
                       [&](const std::string& message) { return message.starts_with(beginning); });
}

TEST(StreamingNemotronMultilingualRescue, AToneHeardOnlyFromFreshCachesIsRescuedAtItsTime) {
    const auto spoken = wordsAround(MultilingualModelSet::freshTokenId, 6, 41);
    for (const EncoderForm form : {EncoderForm::single, EncoderForm::stateful}) {
        SCOPED_TRACE(nameOf(form));
        Manager manager(nullptr);
        load(manager, form);
        std::vector<std::string> partials;
        manager.setPartialCallback([&](const std::string& text) { partials.push_back(text); });
        const LogCapture log;
        const Transcript transcript = transcribe(manager, spoken.samples, spoken.samples.size());
        // The live decode missed it; the re-decode put it back in its place,
        // and the stream after it went on from its own state.
        expectTruth(spoken, transcript);
        // Exactly one blank span was found and one rescue succeeded.
        EXPECT_EQ(manager.detectedBlankSpanCount(), 1);
        EXPECT_EQ(manager.blankRescueCount(), 1);
        EXPECT_TRUE(loggedStarting(log, "Blank-span rescue recovered 1 token(s) from a "));
        const auto chunk = static_cast<std::size_t>(manager.config().chunkSamples());
        // Chunks are counted by rounding up. The rescue's re-decode adds no chunks and leaves the
        // frame base at the chunk count times the frames per chunk.
        const auto chunks = static_cast<std::int64_t>((spoken.samples.size() + chunk - 1) / chunk);
        EXPECT_EQ(manager.chunkCount(), chunks);
        EXPECT_EQ(manager.inspectStream().processedChunks, chunks);
        EXPECT_EQ(manager.inspectStream().absoluteFrameBase, chunks * static_cast<std::int64_t>(chunk / 1280));

        // Partials never showed text the rescue then put something before,
        // never repeated themselves, and the last is the final text.
        ASSERT_FALSE(partials.empty());
        EXPECT_EQ(partials.back(), transcript.text);
        for (std::size_t index = 0; index < partials.size(); ++index) {
            // Every partial is a prefix of the final text, and no two consecutive partials are
            // equal.
            EXPECT_TRUE(transcript.text.starts_with(partials[index])) << partials[index];
            if (index > 0) {
                EXPECT_NE(partials[index], partials[index - 1]);
            }
        }
    }
}

TEST(StreamingNemotronMultilingualRescue, AReDecodeWithoutWordsChangesNothing) {
    // Token 17, which the next test speaks as a full stop, and the German tag. Both stand alone in
    // their span.
    for (const std::int32_t lone : {std::int32_t{17}, MultilingualModelSet::germanTagId}) {
        SCOPED_TRACE(MultilingualModelSet::pieces().at(lone));
        const auto spoken = wordsAround(lone, 4, 43, 6);
        Manager manager(nullptr);
        load(manager, EncoderForm::single);
        const LogCapture log;
        const Transcript transcript = transcribe(manager, spoken.samples, 10000);
        expectTruth(spoken, transcript);
        // The span is detected, but its re-decode finds nothing lexical, so no rescue is counted.
        EXPECT_EQ(manager.detectedBlankSpanCount(), 1);
        EXPECT_EQ(manager.blankRescueCount(), 0);
        EXPECT_TRUE(loggedStarting(log, "Blank-span rescue found no lexical content in a "));
    }
}

TEST(StreamingNemotronMultilingualRescue, ASpanPastFifteenSecondsIsNeitherRescuedNorHeldBack) {
    // Loud sound without words for 16 s, a full stop spoken straight after
    // it and loud, wordless sound on (a steady offset the front end does
    // not hear as a tone).
    std::vector<float> samples = korvane::tone::ToneSynthesiser::voiceLikeNoise(16.0, 0.05);
    korvane::tone::ToneSpeechOptions options;
    options.leadingSilence = 0;
    options.trailingSilence = 0;
    const auto stop = korvane::tone::ToneSynthesiser::speakSlots({MultilingualModelSet::slotOf(17)}, options);
    samples.insert(samples.end(), stop.samples.begin(), stop.samples.end());
    // 32000 samples of a constant 0.05: two seconds at 16 kHz.
    samples.insert(samples.end(), 32000, 0.05f);
    Manager manager(nullptr);
    load(manager, EncoderForm::single);
    std::vector<std::string> partials;
    manager.setPartialCallback([&](const std::string& text) { partials.push_back(text); });
    manager.process(samples);
    // The span is still open but gave up its audio: nothing is held back
    // for it, not even a token without letters.
    EXPECT_TRUE(manager.inspectStream().rescueSpanOpen);
    // The partials go from empty to the full stop, and finishing gives that same text.
    EXPECT_EQ(partials, (std::vector<std::string>{"", "."}));
    EXPECT_EQ(manager.finish(), ".");
    // No blank span is counted when finishing.
    EXPECT_EQ(manager.detectedBlankSpanCount(), 0);
}

TEST(StreamingNemotronMultilingualRescue, AFailedReDecodeThrowsAfterItsChunkAndLosesOnlyItsTokens) {
    const auto spoken = wordsAround(MultilingualModelSet::freshTokenId, 6, 41);
    const ScopedEnvironment noPrefetch("SONVEXAUDIO_DISABLE_TRIPLE_STAGE", "");
    // Where the re-decode's encoder calls fall among the stream's.
    std::int64_t before = -1;
    {
        Manager manager(nullptr);
        load(manager, EncoderForm::single);
        const std::size_t chunk = static_cast<std::size_t>(manager.config().chunkSamples());
        const platform::ml::MLPredictionTally tally;
        // The first pass records the encoder call count at the start of the `process` call after
        // which the rescue count reaches 1. The loop stops there.
        for (std::size_t at = 0; at < spoken.samples.size() && before < 0; at += chunk) {
            const std::int64_t calls = tally.count("encoder.mlmodelc");
            manager.process(
                std::span<const float>(spoken.samples).subspan(at, std::min(chunk, spoken.samples.size() - at)));
            if (manager.blankRescueCount() == 1) before = calls;
        }
        ASSERT_GE(before, 0);
    }
    Manager manager(nullptr);
    load(manager, EncoderForm::single);
    const std::size_t chunk = static_cast<std::size_t>(manager.config().chunkSamples());
    // The fault lands on the encoder call after the first one that the rescuing chunk's `process`
    // makes, with the prefetch off.
    const MLPredictionFault fault("encoder.mlmodelc", before + 1);
    int failures = 0;
    for (std::size_t at = 0; at < spoken.samples.size(); at += chunk) {
        try {
            manager.process(
                std::span<const float>(spoken.samples).subspan(at, std::min(chunk, spoken.samples.size() - at)));
        } catch (const platform::ml::MLModelError&) {
            ++failures;
            // The chunk itself was decoded and is not decoded again.
            EXPECT_EQ(manager.inspectStream().bufferedSamples - manager.inspectStream().audioBufferOffset, 0);
        }
    }
    // Only the faulted call throws; every other chunk goes through.
    EXPECT_EQ(failures, 1);
    auto [text, timings] = manager.finishWithTokenTimings();
    // Only the token that the rescue would have recovered is missing from the transcript.
    expectTruth(without(spoken, MultilingualModelSet::freshTokenId), Transcript{text, timings});
    EXPECT_EQ(manager.detectedBlankSpanCount(), 1);
    // The span was still detected, but no rescue was counted.
    EXPECT_EQ(manager.blankRescueCount(), 0);
}

TEST(StreamingNemotronMultilingualRescue, LexicalTokensAreTimedAroundTheSpan) {
    const auto timing = [](const char* token, double start) {
        TokenTiming value;
        value.token = token;
        value.startTime = start;
        value.endTime = start + 0.08;
        return value;
    };
    // Span windows 10 ... 20: one window before to five after count.
    struct Case {
        TokenTiming timing;
        bool lexical;
    };
    // A window is 0.08 s. A token starting at window 9 (one before the span's 10) or window 25
    // (five after its 20) counts; starts at 8.9 or 25.1 do not. "." and a lone "▁" are not
    // lexical; a CJK character and a digit are.
    for (const Case& item :
         {Case{timing("\u2581the", 9 * 0.08), true}, Case{timing("\u2581the", 25 * 0.08), true},
          Case{timing("\u2581the", 8.9 * 0.08), false}, Case{timing("\u2581the", 25.1 * 0.08), false},
          Case{timing(".", 12 * 0.08), false}, Case{timing("\u2581", 12 * 0.08), false},
          Case{timing("\u6771", 12 * 0.08), true}, Case{timing("7", 12 * 0.08), true}}) {
        EXPECT_EQ(Manager::hasLexicalToken({item.timing}, 10, 20), item.lexical)
            << item.timing.token << " at " << item.timing.startTime;
    }
}

TEST(StreamingNemotronMultilingualStream, EncoderOutputsTheChunkCannotUseAreRefusedBeforeAnythingIsKept) {
    using platform::ml::MLMultiArray;
    using platform::ml::MLMultiArrayDataType;
    const auto array = [](std::vector<std::int64_t> shape, MLMultiArrayDataType type = MLMultiArrayDataType::float32) {
        return MLMultiArray::make(std::move(shape), type);
    };
    using Dictionary = platform::ml::MLDictionaryFeatureProvider::Dictionary;
    struct Case {
        const char* name;
        Dictionary outputs;
        const char* failure;
    };
    // Each malformed output must be refused with its own `processingFailed` message.
    const std::vector<Case> cases{
        {"no encoded",
         {{"cache_len_out", array({1}, MLMultiArrayDataType::int32)}},
         "Encoder failed to produce output"},
        {"encoded of rank 2", {{"encoded", array({64, 14})}}, "Encoder output has fewer than three dimensions"},
        {"projection of other frames",
         {{"encoded", array({1, 64, 14})}, {"encoder_proj", array({1, 13, 640})}},
         "Encoder projection frames differ from the encoder output's"},
        {"projection of rank 2",
         {{"encoded", array({1, 64, 14})}, {"encoder_proj", array({14, 640})}},
         "Encoder projection frames differ from the encoder output's"},
        {"cache length of floats",
         {{"encoded", array({1, 64, 14})}, {"cache_len_out", array({1})}},
         "Encoder cache_len_out is not int32"},
    };
    for (const Case& item : cases) {
        try {
            multilingualencoder::read(platform::ml::MLDictionaryFeatureProvider(item.outputs));
            ADD_FAILURE() << item.name << " was taken";
        } catch (const ASRError& error) {
            EXPECT_EQ(error.kind(), ASRError::Kind::processingFailed) << item.name;
            EXPECT_EQ(std::string(error.what()), std::string("ASR processing failed: ") + item.failure) << item.name;
        }
    }
    // Zero frames are accepted, and without `cache_len_out` the cache length is null.
    const auto outputs = multilingualencoder::read(platform::ml::MLDictionaryFeatureProvider(
        {{"encoded", array({1, 64, 0})}, {"encoder_proj", array({1, 0, 640})}}));
    EXPECT_EQ(outputs.frames, 0);
    EXPECT_EQ(outputs.cacheLen, nullptr);
}

// The rescue's windows are summed side by side; each level must be the very
// value the single-window test compares: not below itself, below the next
// float up. Odd window counts leave a part of the last block of eight.
TEST(StreamingNemotronMultilingualStream, WindowLevelsAreTheLoudnessOfEachWindowAlone) {
    std::mt19937 random(17);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    std::uniform_int_distribution<int> exponent(-40, 20);
    const std::size_t window = 1280;
    // The window counts include none, one, a full block of eight, and 14 and 17, which leave part
    // of a block.
    for (const std::size_t windows :
         {std::size_t{0}, std::size_t{1}, std::size_t{8}, std::size_t{14}, std::size_t{17}}) {
        // Samples over sixty octaves, so that the sums round; a part window
        // at the end that is left out.
        std::vector<float> samples(windows * window + 100);
        // `ldexp` scales each value by 2 to a power from -40 to 20.
        for (float& sample : samples) sample = std::ldexp(unit(random), exponent(random));
        // With more than three windows, window 2 holds a NaN and window 3 an infinity.
        if (windows > 3) {
            samples[2 * window + 5] = std::numeric_limits<float>::quiet_NaN();
            samples[3 * window + 7] = std::numeric_limits<float>::infinity();
        }
        const std::vector<float> levels = multilingualencoder::windowLevels(samples, window);
        // The trailing 100 samples form no window.
        ASSERT_EQ(levels.size(), windows);
        for (std::size_t index = 0; index < windows; ++index) {
            const std::span<const float> samplesOfWindow = std::span(samples).subspan(index * window, window);
            const float level = levels[index];
            // Only window 2, the one holding the NaN, may have a NaN level, and that window is not
            // quiet even for a threshold of 1e30.
            if (std::isnan(level)) {
                EXPECT_EQ(index, 2u);
                EXPECT_FALSE(multilingualencoder::isQuiet(samplesOfWindow, 1e30f))
                    << "a level that is no number is loud";
                continue;
            }
            // The level is the tightest threshold: the window is not quiet at the level itself,
            // but is quiet at the next float above it. Infinite levels skip the second check.
            EXPECT_FALSE(multilingualencoder::isQuiet(samplesOfWindow, level))
                << windows << " windows, window " << index;
            if (std::isfinite(level)) {
                EXPECT_TRUE(multilingualencoder::isQuiet(samplesOfWindow, std::nextafter(level, INFINITY)))
                    << windows << " windows, window " << index;
            }
        }
    }
}

}  // namespace
}  // namespace sonvex
