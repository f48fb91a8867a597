// Long tone speech through the long-audio building blocks: planned windows
// decoded on a pool of recognisers, joined at the seams, made monotonic and
// cleared of case-variant repeats, give back exactly what the synthesiser
// spoke, with every token once and at its frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>

#include "SonvexAudio/BatchTranscription/AsrManager.hpp"
#include "SonvexAudio/BatchTranscription/ChunkProcessor.hpp"
#include "SonvexAudio/Core/Audio/ArrayAudioSampleSource.hpp"
#include "SonvexAudio/Core/Results/ASRError.hpp"
#include "Tests/Support/ML/ModelFixtures.hpp"
#include "Tests/Support/Models/ModelFolders.hpp"
#include "Tests/Support/TransducerSets/ToneSets.hpp"

namespace sonvex {
namespace {

namespace fs = std::filesystem;
using korvane::tone::ToneSpeechOptions;
using testing::loadThroughHub;
using testing::speak;
using testing::tonePieces;

// What one long transcription gave, and what the pool told on the way.
struct LongRun {
    // The plan the run decoded. Its windows and frames index the results, the seam frames and the
    // handler reports checked by the tests.
    ChunkProcessor::WindowPlan plan;
    std::vector<WindowToken> tokens;
    // Shares handed to the progress callback, in the order the pool reported them.
    std::vector<double> fractions;
    // Handler reports gathered under a mutex, since pool workers may call the handler from several
    // threads.
    std::vector<AsrManager::WindowProgress> handled;
    // Windows before the last whose decode flushed its tail (silent end).
    int silentEndFlushes = 0;
};

// The long-audio path as the batch recogniser strings it together: plan,
// decode on the pool, join left to right with seam frames, then monotonic
// timestamps and duplicate-word removal.
LongRun transcribeLong(AsrManager& manager, const std::vector<float>& samples, int poolSize) {
    LongRun run;
    const ChunkProcessor processor(std::make_shared<ArrayAudioSampleSource>(samples));
    const auto models = manager.models();
    const AsrModelVersion version = models->version;
    const bool melContext = manager.usesMelChunkContext();
    const bool ladder = !models->encoderLadder.empty();
    const auto geometry = processor.windowGeometry(melContext, version);
    // Pause-seeking starts are used for the v3 family without mel chunk context, or whenever the
    // geometry has a warm-up prefix. Otherwise starts fall on a fixed grid of geometry.stride.
    const bool pauseSeeking = (AsrModelVersions::isV3Family(version) && !melContext) || geometry.warmupPrefix > 0;
    const auto starts = pauseSeeking
                            ? processor.pauseAwareChunkStarts(geometry.window, geometry.stride,
                                                              geometry.warmupPrefix > 0, ladder, geometry.warmupPrefix)
                            : processor.fixedChunkStarts(geometry.stride);
    // Only the v3 family and tdtJa trim the end of speech and get an RMS speech threshold. Other
    // versions plan up to the full sample count and decode with no threshold.
    const bool trimmed = AsrModelVersions::isV3Family(version) || version == AsrModelVersion::tdtJa;
    const std::int64_t speechEnd = trimmed ? processor.trimmedSpeechEnd() : processor.totalSamples;
    const std::optional<float> threshold =
        trimmed ? std::optional<float>(processor.speechRmsThreshold()) : std::nullopt;
    run.plan = processor.planWindows(starts, geometry, speechEnd, trimmed, ladder);
    // Each non-last window's audio is read and run through windowDecodeInputs to count how many
    // would flush their tail.
    for (const auto& window : run.plan.windows) {
        const auto audio = processor.readSamples(window.readStart(), window.audioEnd - window.readStart());
        // An empty read is skipped rather than passed to windowDecodeInputs.
        if (!window.isLastChunk && !audio.empty() &&
            ChunkProcessor::windowDecodeInputs(window, audio, threshold, version, 240000).flushTail) {
            ++run.silentEndFlushes;
        }
    }

    std::mutex mutex;
    manager.setWindowHandler([&](const AsrManager::WindowProgress& progress) {
        std::lock_guard lock(mutex);
        run.handled.push_back(progress);
    });
    // makeWorkerPool returns an optional pool. The worker-pool tests below show it can come back
    // empty when the manager has no models.
    auto pool = processor.makeWorkerPool(manager, poolSize);
    EXPECT_TRUE(pool);
    ChunkProcessor::WindowResults results(run.plan.windows.size());
    // results holds one slot per planned window, and the pool fills them. The progress lambda
    // records each share in the order it is reported.
    processor.decodeWindowsInParallel(pool->workers, run.plan, manager.decoderLayerCount(), version, threshold,
                                      std::nullopt, [&run](double fraction) { run.fractions.push_back(fraction); },
                                      results, {});
    // Clearing the handler keeps later transcriptions on this manager from writing into a LongRun
    // that has left scope.
    manager.setWindowHandler({});
    const auto vocabulary = manager.vocabulary();
    // tdtJa gets no word-start ids, so its seams are merged without word boundaries.
    const auto wordStarts =
        version == AsrModelVersion::tdtJa ? std::nullopt : ChunkProcessor::wordStartTokenIds(*vocabulary);
    const auto caseGroups = ChunkProcessor::caseInsensitiveTokenGroups(*vocabulary);
    const auto punctuation = ChunkProcessor::punctuationOnlyTokenIds(*vocabulary);
    std::optional<std::vector<WindowToken>> joined;
    // Results are joined left to right. A missing result is reported and skipped, and the first
    // present one seeds the join. Each merge gets the frames of window index-1 and window index as
    // its seam frames.
    for (std::size_t index = 0; index < results.size(); ++index) {
        EXPECT_TRUE(results[index]) << "window " << index;
        if (!results[index]) continue;
        if (!joined) {
            joined = *results[index];
            continue;
        }
        joined =
            processor.mergeWindowTokens(*joined, *results[index], wordStarts, caseGroups, punctuation,
                                        ChunkProcessor::SeamFrames{run.plan.frames[index - 1], run.plan.frames[index]});
    }
    // Timestamps are made monotonic over the whole joined list before duplicate words are removed.
    // If no window gave a result, the list is empty.
    run.tokens = processor.removeDuplicateWords(
        ChunkProcessor::enforceMonotonicTimestamps(joined.value_or(std::vector<WindowToken>{})), *vocabulary);
    return run;
}

// Token ids must equal the spoken ids in order, and each timestamp may differ from the
// synthesiser's frame by at most one. The size ASSERT runs first, so truth is never indexed past
// its end.
void expectSpokenTokens(const LongRun& run, const testing::SpokenText& spoken) {
    ASSERT_EQ(run.tokens.size(), spoken.tokenIds.size());
    for (std::size_t index = 0; index < run.tokens.size(); ++index) {
        ASSERT_EQ(run.tokens[index].token, spoken.tokenIds[index]) << "token " << index;
        EXPECT_LE(std::abs(run.tokens[index].timestamp - spoken.utterance.truth[index].frame), 1) << "token " << index;
    }
}

// Ten minutes at 16 kHz is 600 × 16000 = 9600000 samples, the count asserted below. Each version
// runs on a pool of 4 workers.
TEST(LongAudioToneSpeech, TenMinutesComeBackExactlyForEveryPlanningMode) {
    platform::ml::testing::ScratchFolder scratch;
    for (const AsrModelVersion version : {AsrModelVersion::v2, AsrModelVersion::v3, AsrModelVersion::tdtJa}) {
        SCOPED_TRACE(std::string(AsrModelVersions::caseName(version)));
        AsrManager manager(ASRConfig(), loadThroughHub(version, scratch.path()));
        const auto spoken = testing::tenMinutesOf(version);
        ASSERT_EQ(spoken.utterance.samples.size(), 9600000u);
        const LongRun run = transcribeLong(manager, spoken.utterance.samples, 4);
        expectSpokenTokens(run, spoken);
        // Middle windows that end in a pause flush their tail for the
        // versions that trim theirs; v2 has no speech threshold for it.
        if (version == AsrModelVersion::v2) {
            EXPECT_EQ(run.silentEndFlushes, 0);
        } else {
            EXPECT_GT(run.silentEndFlushes, 0);
        }

        // A handler call per window, once each, with the window's frames.
        ASSERT_EQ(run.handled.size(), run.plan.windows.size());
        // Each window index must be reported once. Its seconds are frames × 0.08, so decodeStart
        // 162 reports 12.96 s.
        std::set<int> seen;
        for (const auto& progress : run.handled) {
            EXPECT_TRUE(seen.insert(progress.index).second);
            const auto& frames = run.plan.frames[static_cast<std::size_t>(progress.index)];
            EXPECT_DOUBLE_EQ(progress.startSeconds, static_cast<double>(frames.decodeStart) * 0.08);
            EXPECT_DOUBLE_EQ(progress.endSeconds, static_cast<double>(frames.end) * 0.08);
            EXPECT_EQ(progress.windowCount, static_cast<int>(run.plan.windows.size()));
        }
        // The dispatched share after every window but one that reaches the
        // end (with a trimmed tail the plan's final window may stop short of it).
        std::vector<double> expected;
        // Each non-last window contributes chunkEnd / 9600000; a chunkEnd of 4800000 gives 0.5.
        // Vector equality also requires the pool to report these shares in plan order.
        for (const auto& window : run.plan.windows) {
            if (!window.isLastChunk) expected.push_back(static_cast<double>(window.chunkEnd) / 9600000.0);
        }
        EXPECT_EQ(run.fractions, expected);
    }
}

TEST(LongAudioToneSpeech, PoolSizesGiveIdenticalTokensAndOneHandlerCallPerWindow) {
    platform::ml::testing::ScratchFolder scratch;
    AsrManager manager(ASRConfig(), loadThroughHub(AsrModelVersion::v3, scratch.path()));
    ToneSpeechOptions options;
    options.wordPause = 0.4;
    // Two minutes: 2 × 60 × 16000 = 1920000 samples.
    options.totalSamples = 2 * 60 * 16000;
    // Clean silence after the last word: the last window ends where it does.
    const auto spoken = speak(AsrModelVersion::v3, tonePieces(AsrModelVersion::v3, 230), options);
    // A single worker is the baseline. Wider pools must give equal token vectors and one handler
    // call per window, but their call order is not checked.
    const LongRun one = transcribeLong(manager, spoken.utterance.samples, 1);
    expectSpokenTokens(one, spoken);
    // At least eight windows, more than the widest pool of 4 tried below.
    ASSERT_GE(one.plan.windows.size(), 8u);
    // One worker hears the windows in plan order.
    for (std::size_t index = 0; index < one.handled.size(); ++index) {
        EXPECT_EQ(one.handled[index].index, static_cast<int>(index));
    }
    for (const int size : {2, 4}) {
        const LongRun wider = transcribeLong(manager, spoken.utterance.samples, size);
        EXPECT_EQ(wider.tokens, one.tokens) << size << " workers";
        EXPECT_EQ(wider.handled.size(), one.plan.windows.size());
    }
}

// A window task that can read its window again lets the front end's and the
// encoder's outputs take over its samples' storage; an empty-decode retry
// then reads the window anew. Its tokens are those of a task that keeps its
// samples, on every set: fused front end, encoder ladder, and the gated
// encoder whose first decode of a short window is empty.
TEST(LongAudioToneSpeech, AWindowWrittenOverByItsModelsDecodesAsOneKeptWhole) {
    using Variant = korvane::tools::TransducerModelSet::Variant;
    // samples is the synthesised length. reads is how many times the re-reader must be called.
    struct Case {
        AsrModelVersion version;
        std::optional<Variant> variant;
        std::int64_t samples;
        int reads;
        // The marked rung hears every tone as the next slot's.
        bool heardAsSpoken = true;
    };
    std::vector<Case> cases;
    // Every tone set, at 200000 samples, expects no re-read.
    for (const auto& each : testing::toneSetCases()) cases.push_back({each.version, std::nullopt, 200000, 0});
    // The marked rung, at 120000 samples, expects no re-read. Its tokens are compared only in
    // count, because it hears each tone as the next slot's.
    cases.push_back({AsrModelVersion::v3, Variant::markedRung, 120000, 0, false});
    // The gated encoder gets 48000 samples (3 s at 16 kHz). Its first decode is empty, so exactly
    // one re-read is expected.
    cases.push_back({AsrModelVersion::v3, Variant::lengthGatedEncoder, 48000, 1});
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(AsrModelVersions::caseName(c.version)) + (c.variant ? " variant" : ""));
        // A folder per set: a variant is fetched under its version's name.
        platform::ml::testing::ScratchFolder scratch;
        AsrManager manager(ASRConfig(),
                           c.variant ? loadThroughHub(c.version, scratch.path(), testing::builtVariantRoot(*c.variant))
                                     : loadThroughHub(c.version, scratch.path()));
        ToneSpeechOptions options;
        options.totalSamples = c.samples;
        const auto spoken = speak(c.version, tonePieces(c.version, 10), options);
        const std::vector<float>& audio = spoken.utterance.samples;
        const auto count = static_cast<std::int64_t>(audio.size());
        // One planned window covering the whole audio, from sample 0 to count, marked as the last
        // chunk.
        const ChunkProcessor::PlannedWindow window{0, 0, 0, 0, count, count, true};
        // Both decodes run transcribeChunk on the same window with the same arguments. Only the
        // readAgain reader differs.
        const auto decode = [&](const ChunkProcessor::WindowReader& readAgain) {
            return ChunkProcessor::transcribeChunk(window, audio, manager, 0, manager.decoderLayerCount(), c.version,
                                                   std::nullopt, std::nullopt, 240000, {}, readAgain)
                .tokens;
        };
        // An empty reader stands for a task that keeps its samples. The counting reader returns
        // the same audio and records each call.
        const std::vector<WindowToken> kept = decode({});
        int reads = 0;
        const std::vector<WindowToken> reused = decode([&] {
            ++reads;
            return audio;
        });
        // The outputs must be equal token for token, whether or not the storage was taken over.
        EXPECT_EQ(reused, kept);
        EXPECT_EQ(reads, c.reads);
        ASSERT_EQ(kept.size(), spoken.tokenIds.size());
        // The marked rung stops after the count check, since its ids are not the spoken ones.
        if (!c.heardAsSpoken) continue;
        for (std::size_t index = 0; index < kept.size(); ++index)
            EXPECT_EQ(kept[index].token, spoken.tokenIds[index]) << index;
    }
}

// v2 is outside the v3 family, so transcribeLong plans on the fixed grid unless the geometry
// carries a warm-up prefix. 480000 samples is 30 s.
TEST(LongAudioToneSpeech, ThirtySecondsOnTheFixedGridReportTheDispatchedShare) {
    platform::ml::testing::ScratchFolder scratch;
    AsrManager manager(ASRConfig(), loadThroughHub(AsrModelVersion::v2, scratch.path()));
    ToneSpeechOptions options;
    options.wordPause = 0.4;
    options.totalSamples = 480000;
    const auto spoken = speak(AsrModelVersion::v2, tonePieces(AsrModelVersion::v2, 55), options);
    const LongRun run = transcribeLong(manager, spoken.utterance.samples, 4);
    expectSpokenTokens(run, spoken);
    // Three windows give two shares, since the last window reports none.
    ASSERT_EQ(run.plan.windows.size(), 3u);
    ASSERT_EQ(run.fractions.size(), 2u);
    // 0.496 × 480000 = 238080 = 186 frames of 1280 samples, window 0's chunkEnd. 444160 = 347 ×
    // 1280 is window 1's chunkEnd.
    EXPECT_DOUBLE_EQ(run.fractions[0], 0.496);
    EXPECT_DOUBLE_EQ(run.fractions[1], 444160.0 / 480000.0);
    // Window 1 decodes from its context frame at 161 to frame 347.
    const auto second =
        std::find_if(run.handled.begin(), run.handled.end(), [](const auto& p) { return p.index == 1; });
    ASSERT_NE(second, run.handled.end());
    // 161 × 0.08 = 12.88 s and 347 × 0.08 = 27.76 s. The end frame is the same 347 behind the
    // second share.
    EXPECT_DOUBLE_EQ(second->startSeconds, 161 * 0.08);
    EXPECT_DOUBLE_EQ(second->endSeconds, 347 * 0.08);
    EXPECT_FALSE(second->text.empty());
}

// A model set loaded while a long transcription runs serves the next
// transcription; the running one keeps the set it started with to its end.
TEST(LongAudioToneSpeech, ModelsLoadedDuringATranscriptionServeTheNextOne) {
    platform::ml::testing::ScratchFolder scratch;
    const AsrModels v2 = loadThroughHub(AsrModelVersion::v2, scratch.path());
    // A concurrency of 1 makes the windows run one after another on the primary.
    AsrManager manager(ASRConfig({.parallelChunkConcurrency = 1}), loadThroughHub(AsrModelVersion::v3, scratch.path()));
    ToneSpeechOptions options;
    options.wordPause = 0.4;
    const auto spoken = speak(AsrModelVersion::v3, tonePieces(AsrModelVersion::v3, 130), options);
    // More than 3 × 240000 samples, so the run reaches the handler at least three times (checked
    // below).
    ASSERT_GT(spoken.utterance.samples.size(), 3u * 240000u);
    int windows = 0;
    manager.setWindowHandler([&](const AsrManager::WindowProgress&) {
        // Only the first handler call loads v2. The running transcription must still give v3's ids
        // and text, while the manager reports v2 afterwards.
        if (windows++ == 0) manager.loadModels(v2);
    });
    TdtDecoderState state(2);
    const ASRResult result = manager.transcribe(spoken.utterance.samples, state);
    EXPECT_GE(windows, 3);
    ASSERT_TRUE(result.tokenTimings);
    std::vector<std::int64_t> heard;
    for (const auto& timing : *result.tokenTimings) heard.push_back(timing.tokenId);
    EXPECT_EQ(heard, spoken.tokenIds);
    EXPECT_EQ(result.text, spoken.text);
    EXPECT_EQ(manager.models()->version, AsrModelVersion::v2);

    // The recogniser kept for long audio was made again for the new set, and
    // cleanup() lets it go with the set: the next transcription waits for one.
    manager.setWindowHandler(nullptr);
    const auto spokenV2 = speak(AsrModelVersion::v2, tonePieces(AsrModelVersion::v2, 70), options);
    ASSERT_GT(spokenV2.utterance.samples.size(), 240000u);
    // A fresh decoder state on each call keeps the three transcriptions independent.
    const auto heardV2 = [&] {
        TdtDecoderState fresh(2);
        const ASRResult again = manager.transcribe(spokenV2.utterance.samples, fresh);
        std::vector<std::int64_t> ids;
        for (const auto& timing : again.tokenTimings.value_or(std::vector<TokenTiming>{}))
            ids.push_back(timing.tokenId);
        return ids;
    };
    EXPECT_EQ(heardV2(), spokenV2.tokenIds);
    // After cleanup, transcribe throws ASRError until loadModels gives the manager a set again.
    manager.cleanup();
    EXPECT_THROW((void)heardV2(), ASRError);
    manager.loadModels(v2);
    EXPECT_EQ(heardV2(), spokenV2.tokenIds);
}

// A pool never has more workers than the plan has windows, and its extra
// workers are kept by the primary from one pool to the next until the
// primary's model set changes.
TEST(LongAudioToneSpeech, PoolWorkersAreKeptAndNeverOutnumberTheWindows) {
    platform::ml::testing::ScratchFolder scratch;
    const AsrModels v3 = loadThroughHub(AsrModelVersion::v3, scratch.path());
    // Concurrency 8 is more than the plan's windows, yet the logged pool size equals the window
    // count.
    AsrManager manager(ASRConfig({.parallelChunkConcurrency = 8}), v3);
    ToneSpeechOptions options;
    options.wordPause = 0.4;
    const auto spoken = speak(AsrModelVersion::v3, tonePieces(AsrModelVersion::v3, 40), options);
    const ChunkProcessor processor(std::make_shared<ArrayAudioSampleSource>(spoken.utterance.samples));
    const bool ladder = !v3.encoderLadder.empty();
    const auto geometry = processor.windowGeometry(false, AsrModelVersion::v3);
    const auto plan =
        processor.planWindows(processor.pauseAwareChunkStarts(geometry.window, geometry.stride, false, ladder),
                              geometry, processor.trimmedSpeechEnd(), true, ladder);
    ASSERT_GE(plan.windows.size(), 2u);
    ASSERT_LT(plan.windows.size(), 8u);
    {
        testing::LogCapture log;
        TdtDecoderState state(2);
        const ASRResult result = manager.transcribe(spoken.utterance.samples, state);
        ASSERT_TRUE(result.tokenTimings);
        std::vector<std::int64_t> heard;
        for (const auto& timing : *result.tokenTimings) heard.push_back(timing.tokenId);
        EXPECT_EQ(heard, spoken.tokenIds);
        EXPECT_EQ(log.messages("ChunkProcessor"),
                  (std::vector<std::string>{"ChunkProcessor using worker pool of size " +
                                            std::to_string(plan.windows.size())}));
    }

    // A second, smaller pool reuses the first pool's first three workers, in the same order.
    const auto first = processor.makeWorkerPool(manager, 4);
    const auto second = processor.makeWorkerPool(manager, 3);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(second->workers, (std::vector<AsrManager*>(first->workers.begin(), first->workers.begin() + 3)));
    // Loading a set again, even the same v3 one, makes the next pool build new extra workers.
    // Those workers share the newly loaded joint.
    manager.loadModels(v3);
    const auto remade = processor.makeWorkerPool(manager, 4);
    ASSERT_TRUE(remade);
    ASSERT_EQ(remade->workers.size(), 4u);
    for (std::size_t index = 1; index < 4; ++index) {
        EXPECT_NE(remade->workers[index], first->workers[index]);
        EXPECT_EQ(remade->workers[index]->models()->joint, manager.models()->joint);
    }
    // The first pool's workers outlive the primary's cleanup for as long as
    // the pool holds them.
    manager.cleanup();
    // With the primary cleaned up no pool can be made, yet a worker still held by the first pool
    // stays available.
    EXPECT_EQ(processor.makeWorkerPool(manager, 2), std::nullopt);
    EXPECT_TRUE(first->workers[3]->isAvailable());
}

TEST(LongAudioToneSpeech, ExtraWorkersShareThePrimarysLoadedModels) {
    platform::ml::testing::ScratchFolder scratch;
    const ChunkProcessor processor(std::make_shared<ArrayAudioSampleSource>(std::vector<float>{}));
    AsrManager empty;
    {
        testing::LogCapture log;
        // A manager with no models gives no pool for sizes 0 and 3. Size 1 gives a pool of the
        // manager alone, and none of these logs a line.
        EXPECT_EQ(processor.makeWorkerPool(empty, 0), std::nullopt);
        EXPECT_EQ(processor.makeWorkerPool(empty, 3), std::nullopt);
        const auto alone = processor.makeWorkerPool(empty, 1);
        ASSERT_TRUE(alone);
        EXPECT_EQ(alone->workers, (std::vector<AsrManager*>{&empty}));
        EXPECT_TRUE(log.messages("ChunkProcessor").empty());
    }
    AsrManager primary(ASRConfig({.parallelChunkConcurrency = 3}), loadThroughHub(AsrModelVersion::v3, scratch.path()));
    testing::LogCapture log;
    // Worker 0 is the primary itself. The extras copy its config and share its encoder, joint and
    // decoder.
    const auto pool = processor.makeWorkerPool(primary, 3);
    ASSERT_TRUE(pool);
    ASSERT_EQ(pool->workers.size(), 3u);
    EXPECT_EQ(pool->workers[0], &primary);
    for (std::size_t index = 1; index < 3; ++index) {
        const AsrManager& extra = *pool->workers[index];
        EXPECT_EQ(extra.config(), primary.config());
        EXPECT_EQ(extra.models()->encoder, primary.models()->encoder);
        EXPECT_EQ(extra.models()->joint, primary.models()->joint);
        EXPECT_EQ(extra.models()->decoder, primary.models()->decoder);
    }
    EXPECT_EQ(log.messages("ChunkProcessor"), (std::vector<std::string>{"ChunkProcessor using worker pool of size 3"}));
}

TEST(LongAudioToneSpeech, AFailingWindowFailsTheRunWithItsErrorAndNoHandlerCall) {
    using korvane::tools::TransducerModelSet;
    platform::ml::testing::ScratchFolder scratch;
    const fs::path variants = fs::path(KORVANE_TRANSDUCER_VARIANTS_ROOT) /
                              TransducerModelSet::variantName(TransducerModelSet::Variant::failingOnMarker);
    AsrManager manager(ASRConfig(), loadThroughHub(AsrModelVersion::v3, scratch.path(), variants));
    const auto& vocabulary = TransducerModelSet::toneVocabulary(TransducerModelSet::Version::v3);
    // The marker is the piece in the tone vocabulary's marker slot. It is removed from the pieces
    // and put back once at index 65, so truth[65] is the marker.
    const std::string marker = vocabulary.tokenOfSlot(TransducerModelSet::markerSlot)->piece;
    std::vector<std::string> pieces;
    for (const auto& piece : tonePieces(AsrModelVersion::v3, 105)) {
        if (piece != marker) pieces.push_back(piece);
    }
    // The marker once, about half-way.
    pieces.insert(pieces.begin() + 65, marker);
    ToneSpeechOptions options;
    options.wordPause = 0.4;
    options.totalSamples = 60 * 16000;
    const auto spoken = speak(AsrModelVersion::v3, pieces, options);
    const std::int64_t markerSample = spoken.utterance.truth[65].startSample;

    std::vector<int> handled;
    std::mutex mutex;
    manager.setWindowHandler([&](const AsrManager::WindowProgress& progress) {
        std::lock_guard lock(mutex);
        handled.push_back(progress.index);
    });
    const ChunkProcessor processor(std::make_shared<ArrayAudioSampleSource>(spoken.utterance.samples));
    const auto geometry = processor.windowGeometry(false, AsrModelVersion::v3);
    const auto plan =
        processor.planWindows(processor.pauseAwareChunkStarts(geometry.window, geometry.stride, false,
                                                              !manager.models()->encoderLadder.empty()),
                              geometry, processor.trimmedSpeechEnd(), true, !manager.models()->encoderLadder.empty());
    std::set<int> failing;
    // A window is expected to fail when its read range [readStart, audioEnd) holds the marker's
    // start sample. Overlapping windows can put several indexes in the set.
    for (const auto& window : plan.windows) {
        if (window.readStart() <= markerSample && markerSample < window.audioEnd)
            failing.insert(static_cast<int>(window.index));
    }
    ASSERT_FALSE(failing.empty());
    // At least one window must be free of the marker, so the handler check below covers windows
    // that can still succeed.
    ASSERT_LT(failing.size(), plan.windows.size());

    auto pool = processor.makeWorkerPool(manager, 4);
    ChunkProcessor::WindowResults results(plan.windows.size());
    try {
        // The decode gets 2 decoder layers and a fixed 0.008 threshold. The error it throws must
        // mention "out of range".
        processor.decodeWindowsInParallel(pool->workers, plan, 2, AsrModelVersion::v3, 0.008f, std::nullopt, {},
                                          results, {});
        ADD_FAILURE() << "no error";
    } catch (const std::exception& error) {
        EXPECT_NE(std::string(error.what()).find("out of range"), std::string::npos) << error.what();
    }
    // No failing window may reach the handler. Windows without the marker may or may not report
    // before the error ends the run.
    for (const int index : handled) EXPECT_FALSE(failing.contains(index)) << index;
}

}  // namespace
}  // namespace sonvex
