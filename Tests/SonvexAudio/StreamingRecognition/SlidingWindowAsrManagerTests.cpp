// The sliding-window recogniser over the tone transducer sets, loaded
// through the hub and then offline: seeded scripts streamed in buffers of
// every size and format come back exactly, windows fall where the schedule
// puts them, a token subscriber mirrors the job, a reset replays it, and
// failed windows, bad buffers and bad calls are reported as they should be.
#include <gtest/gtest.h>

#include <atomic>
#include <random>

#include "Platform/System/PlatformError.hpp"
#include "SonvexAudio/Core/Results/ASRError.hpp"
#include "SonvexAudio/StreamingRecognition/SlidingWindowAsrManager.hpp"
#include "SonvexAudio/Vocabulary/CtcModels.hpp"
#include "SonvexAudio/Vocabulary/CtcTokenizer.hpp"
#include "Tests/SonvexAudio/StreamingRecognition/SlidingWindowToneSpeech.hpp"
#include "Tests/Support/HubNetwork/ServedRegistry.hpp"
#include "Tests/Support/ML/ModelFixtures.hpp"
#include "Tests/Support/Models/ModelFolders.hpp"
#include "Tools/CtcModels/CtcModelSet.hpp"
#include "Tools/TransducerModels/TransducerModelSet.hpp"

namespace sonvex {
namespace {

using korvane::tools::CtcModelSet;
using korvane::tools::TransducerModelSet;
using testing::randomScript;
using testing::SpokenText;
using testing::StreamedRun;
namespace fs = std::filesystem;

constexpr std::int64_t second = 16000;

class SlidingWindowAsrManagerTest : public ::testing::Test {
protected:
    // Runs once for the whole suite, so every test shares the scratch folder and one v3 load. The
    // scratch folder must exist first because the v3 set is downloaded under its path.
    static void SetUpTestSuite() {
        scratch = new platform::ml::testing::ScratchFolder();
        v3 = new AsrModels(testing::loadThroughHub(AsrModelVersion::v3, scratch->path() / "v3"));
    }
    // Deletes in the reverse order of creation. `ctc` stays null unless a test called
    // `ctcModels()`, and deleting a null pointer does nothing.
    static void TearDownTestSuite() {
        delete ctc;
        delete v3;
        delete scratch;
    }

    // The CTC set through the hub, once.
    static const CtcModels& ctcModels() {
        // Only the first call builds the set. The registry and the scoped mode are locals of this
        // block, so they serve the download and are gone once the set is loaded.
        if (!ctc) {
            testing::ServedRegistry registry;
            registry.serveFolder(Repo::parakeetCtc110m,
                                 testing::builtTransducerRoot() / folderName(Repo::parakeetCtc110m));
            testing::ScopedOfflineMode online(false);
            ctc =
                new CtcModels(CtcModels::downloadAndLoad(scratch->path() / "ctc" / folderName(Repo::parakeetCtc110m)));
        }
        return *ctc;
    }

    // Frame count of each buffer, used as the per-buffer sample counts that `streamAndFinish`
    // takes. This is only right for 16 kHz buffers, where one frame is one sample.
    static std::vector<std::int64_t> counts(const std::vector<platform::PCMBuffer>& buffers) {
        std::vector<std::int64_t> result;
        for (const auto& buffer : buffers) result.push_back(static_cast<std::int64_t>(buffer.frameLength()));
        return result;
    }

    // Text and token ids must match exactly, while each token's frame may be off by one. The size
    // check is an ASSERT so the loop never indexes past the shorter vector.
    static void expectScript(const StreamedRun& run, const SpokenText& spoken) {
        EXPECT_EQ(run.text, spoken.text);
        EXPECT_EQ(run.tokens, spoken.tokenIds);
        ASSERT_EQ(run.frames.size(), spoken.utterance.truth.size());
        for (std::size_t index = 0; index < run.frames.size(); ++index)
            EXPECT_NEAR(run.frames[index], spoken.utterance.truth[index].frame, 1) << "token " << index;
    }

    // Collects one range per decoded window: every non-terminal revision carries its window, and
    // the terminal revision that closes the job is skipped.
    static std::vector<SampleRange> windowsOf(const StreamedRun& run) {
        std::vector<SampleRange> windows;
        for (const auto& update : run.tokenUpdates) {
            if (!update.revision.isTerminal) windows.push_back(update.revision.window);
        }
        return windows;
    }

    // Suite-wide state, set in `SetUpTestSuite` and `ctcModels()` and freed in
    // `TearDownTestSuite`.
    static inline platform::ml::testing::ScratchFolder* scratch = nullptr;
    static inline AsrModels* v3 = nullptr;
    static inline CtcModels* ctc = nullptr;
};

// Linear interpolation by an integer factor, on as many channels.
platform::PCMBuffer upsampled(std::span<const float> samples, int factor, int channels) {
    // The output rate is 16000 × factor and its length is the input length × factor. With factor 1
    // this only copies the mono samples onto each channel.
    platform::PCMBuffer buffer(channels, samples.size() * static_cast<std::size_t>(factor), 16000.0 * factor);
    buffer.setFrameLength(samples.size() * static_cast<std::size_t>(factor));
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // The last sample has no successor, so it interpolates toward itself. For factor 2, [0, 1]
        // becomes [0, 0.5, 1, 1].
        const float next = i + 1 < samples.size() ? samples[i + 1] : samples[i];
        for (int j = 0; j < factor; ++j) {
            const float value = samples[i] + (next - samples[i]) * static_cast<float>(j) / static_cast<float>(factor);
            for (int c = 0; c < channels; ++c) buffer.channel(c)[i * static_cast<std::size_t>(factor) + j] = value;
        }
    }
    return buffer;
}

TEST_F(SlidingWindowAsrManagerTest, FortySecondsInMixedBuffersComeBackExactly) {
    const SpokenText spoken = randomScript(AsrModelVersion::v3, 47, 40 * second);
    // 40 × 16000 = 640000 samples.
    ASSERT_EQ(spoken.utterance.samples.size(), 640000u);
    // Buffers of 0.05 to 1.5 s: 16 kHz mono, 16 kHz stereo, 32 kHz mono and
    // 48 kHz stereo.
    std::mt19937 random(7);
    std::vector<platform::PCMBuffer> buffers;
    std::vector<std::int64_t> samplesOf;
    const auto& samples = spoken.utterance.samples;
    for (std::size_t at = 0; at < samples.size();) {
        // 800 + (0 … 23199) gives 800 to 23999 samples, 0.05 s to about 1.5 s. The last buffer is
        // clipped to whatever remains.
        const std::size_t size = std::min<std::size_t>(800 + random() % 23200, samples.size() - at);
        const auto part = std::span(samples).subspan(at, size);
        // Each buffer picks its format at random: 16 kHz mono, or one of the 1×-stereo, 2×-mono or
        // 3×-stereo upsamplings.
        switch (random() % 4) {
            case 0:
                buffers.push_back(platform::PCMBuffer::mono(part, 16000));
                break;
            case 1:
                buffers.push_back(upsampled(part, 1, 2));
                break;
            case 2:
                buffers.push_back(upsampled(part, 2, 1));
                break;
            default:
                buffers.push_back(upsampled(part, 3, 2));
                break;
        }
        // Records the 16 kHz sample count of each part, not the buffer's frame count. An
        // 800-sample part upsampled by 3 has 2400 frames but is listed as 800.
        samplesOf.push_back(static_cast<std::int64_t>(size));
        at += size;
    }
    SlidingWindowAsrManager manager;
    manager.loadModels(*v3);
    const StreamedRun run = testing::streamAndFinish(manager, buffers, samplesOf, true);
    expectScript(run, spoken);
    // With the logged default of chunk 11 s, left 2 s and right 2 s, these ranges work out as
    // follows. The first window is 11 + 2 = 13 s (208000). The middle windows are 15 s (240000)
    // and start 2 s before the chunks at 11 s and 22 s (144000, 320000). The last is 13 s, ending
    // at the stream's end (432000 to 640000).
    EXPECT_EQ(windowsOf(run),
              (std::vector<SampleRange>{{0, 208000}, {144000, 384000}, {320000, 560000}, {432000, 640000}}));
    // Four windows plus one terminal revision. All share one job id, and their ordinals run 1 to
    // 5.
    ASSERT_EQ(run.tokenUpdates.size(), 5u);
    const std::string job = run.tokenUpdates[0].revision.jobID;
    for (std::size_t index = 0; index < run.tokenUpdates.size(); ++index) {
        EXPECT_EQ(run.tokenUpdates[index].revision.jobID, job);
        EXPECT_EQ(run.tokenUpdates[index].revision.ordinal, static_cast<std::int64_t>(index) + 1);
    }
    const auto& terminal = run.tokenUpdates.back().revision;
    EXPECT_TRUE(terminal.isTerminal);
    // The terminal revision marks every token of the script as stable.
    EXPECT_EQ(terminal.stableTokenCount, static_cast<std::int64_t>(spoken.tokenIds.size()));
    // One transcription update per window; the terminal revision has no update of its own.
    EXPECT_EQ(run.updates.size(), 4u);
    // The updates' tokens over the job, without the ones taken back, are the
    // script; their times are absolute.
    EXPECT_EQ(run.updates.front().tokenIds.front(), spoken.tokenIds.front());
    // The frame index times 0.08 gives seconds. Matching the last token within 0.17 s shows its
    // time is measured from the stream's start, not from the last window's start.
    EXPECT_NEAR(run.updates.back().tokenTimings.back().startTime,
                static_cast<double>(spoken.utterance.truth.back().frame) * 0.08, 0.17);
    EXPECT_EQ(manager.failedWindowCount(), 0);
    // One processed chunk per window, matching the four ranges above.
    EXPECT_EQ(manager.processedChunks(), 4);
}

TEST_F(SlidingWindowAsrManagerTest, BufferSizesDoNotChangeAnything) {
    // One script, fed in turn as single samples, 0.1 s buffers, 1 s buffers and one 40 s buffer.
    const SpokenText spoken = randomScript(AsrModelVersion::v3, 4711, 40 * second, 0.45);
    std::optional<StreamedRun> first;
    for (const std::size_t size : {std::size_t{1}, std::size_t{1600}, std::size_t{16000}, std::size_t{640000}}) {
        SCOPED_TRACE(size);
        SlidingWindowAsrManager manager;
        manager.loadModels(*v3);
        const auto buffers = testing::monoBuffers(spoken.utterance.samples, size);
        const StreamedRun run = testing::streamAndFinish(manager, buffers, counts(buffers), true);
        expectScript(run, spoken);
        // The first run is the reference that every other buffer size is compared against.
        if (!first) {
            first = run;
            continue;
        }
        ASSERT_EQ(run.updates.size(), first->updates.size());
        for (std::size_t index = 0; index < run.updates.size(); ++index) {
            const auto& update = run.updates[index];
            const auto& expected = first->updates[index];
            EXPECT_EQ(update.text, expected.text);
            EXPECT_EQ(update.tokenIds, expected.tokenIds);
            EXPECT_EQ(update.tokenTimings, expected.tokenTimings);
            EXPECT_EQ(update.isConfirmed, expected.isConfirmed);
            EXPECT_EQ(update.confidence, expected.confidence);
            EXPECT_EQ(update.confirmedTranscript, expected.confirmedTranscript);
            EXPECT_EQ(update.volatileTranscript, expected.volatileTranscript);
        }
        ASSERT_EQ(run.tokenUpdates.size(), first->tokenUpdates.size());
        for (std::size_t index = 0; index < run.tokenUpdates.size(); ++index) {
            // Each manager makes its own job id, so the reference id is copied in before comparing
            // the revisions as wholes.
            auto revision = run.tokenUpdates[index].revision;
            revision.jobID = first->tokenUpdates[index].revision.jobID;
            EXPECT_EQ(revision, first->tokenUpdates[index].revision);
            EXPECT_EQ(run.tokenUpdates[index].tokens, first->tokenUpdates[index].tokens);
        }
    }
}

// Windows of short streams and streams that end on a window's edge; in the
// last two the only word of the first window lies at its end, whole or cut
// by it, and the next window decodes it again.
TEST_F(SlidingWindowAsrManagerTest, WindowsFallWhereTheScheduleSaysAndEveryWordOnce) {
    // With no right context, a window ends exactly where its chunk does (see the 176000-sample
    // case).
    SlidingWindowAsrConfig noLookAhead;
    noLookAhead.rightContextSeconds = 0;
    korvane::tone::ToneSpeechOptions late;
    // The 12.16 s of silence puts the only word of the first window at that window's end.
    late.leadingSilence = 12.16;
    late.wordPause = 0.5;
    late.totalSamples = 20 * second;
    korvane::tone::ToneSpeechOptions cut = late;
    cut.leadingSilence = 0;
    // With no silence and the words starting at 204000, the first word starts 4000 samples before
    // the first window ends at 208000.
    cut.startOffset = 204000;
    struct Case {
        const char* name;
        SpokenText spoken;
        bool lookAhead;
        std::vector<SampleRange> windows;
    };
    // A 20 s stream gets a 13 s first window and a 13 s last window reaching back from 320000. A 5
    // s stream fits in one window. An 11 s stream with no look-ahead is exactly one chunk.
    const Case cases[] = {
        {"20 s", randomScript(AsrModelVersion::v3, 20, 20 * second), true, {{0, 208000}, {112000, 320000}}},
        {"5 s", randomScript(AsrModelVersion::v3, 5, 5 * second), true, {{0, 80000}}},
        {"ending where the next chunk begins", randomScript(AsrModelVersion::v3, 11, 176000), false, {{0, 176000}}},
        {"one word at the end of the first window",
         testing::speak(AsrModelVersion::v3, {"\u2581cat", "s", "\u2581on", "\u2581the", "\u2581mat", "."}, late),
         true,
         {{0, 208000}, {112000, 320000}}},
        {"one word cut by the end of the first window",
         testing::speak(AsrModelVersion::v3, {"\u2581cat", "s", "\u2581on", "\u2581the", "\u2581mat", "."}, cut),
         true,
         {{0, 208000}, {112000, 320000}}},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        // The look-ahead cases use the default configuration. Only the 11 s case drops the right
        // context.
        SlidingWindowAsrManager manager(each.lookAhead ? SlidingWindowAsrConfig{} : noLookAhead);
        manager.loadModels(*v3);
        const auto buffers = testing::monoBuffers(each.spoken.utterance.samples, 4000);
        const StreamedRun run = testing::streamAndFinish(manager, buffers, counts(buffers), true);
        expectScript(run, each.spoken);
        EXPECT_EQ(windowsOf(run), each.windows);
    }
}

TEST_F(SlidingWindowAsrManagerTest, AResetReplaysTheJob) {
    // 384000 samples is 24 s: enough for two windows before `finish()`, with the rest left for the
    // flush window.
    const SpokenText spoken = randomScript(AsrModelVersion::v3, 99, 384000);
    const auto buffers = testing::monoBuffers(spoken.utterance.samples, 16000);
    SlidingWindowAsrManager manager;
    manager.loadModels(*v3);
    // The update stream is taken once and read by both passes, so the second pass's updates come
    // through the same subscription after the reset.
    auto updates = manager.transcriptionUpdates();
    manager.startStreaming(AudioSource::system);
    // Feeds the whole script and waits for two window updates without finishing. Each pass
    // therefore leaves the job open for the reset, or for the later `finish()`.
    const auto pass = [&] {
        for (const auto& buffer : buffers) manager.streamAudio(buffer);
        std::vector<SlidingWindowTranscriptionUpdate> windows;
        for (int index = 0; index < 2; ++index) windows.push_back(*updates.next());
        return windows;
    };
    const auto first = pass();
    // Capture starts just before the reset, so the reset's line is the only message expected.
    testing::LogCapture log;
    manager.reset();
    EXPECT_EQ(manager.confirmedTranscript(), "");
    EXPECT_EQ(manager.volatileTranscript(), "");
    EXPECT_EQ(manager.processedChunks(), 0);
    EXPECT_EQ(log.messages("SlidingWindowASR"),
              std::vector<std::string>{"SlidingWindowAsrManager reset for source: system"});
    // After the reset, the same audio must give the same two windows as the first pass.
    const auto second = pass();
    for (std::size_t index = 0; index < 2; ++index) {
        EXPECT_EQ(second[index].text, first[index].text);
        EXPECT_EQ(second[index].tokenIds, first[index].tokenIds);
        EXPECT_EQ(second[index].tokenTimings, first[index].tokenTimings);
        EXPECT_EQ(second[index].confirmedTranscript, first[index].confirmedTranscript);
        EXPECT_EQ(second[index].volatileTranscript, first[index].volatileTranscript);
        EXPECT_EQ(second[index].isConfirmed, first[index].isConfirmed);
    }
    // The `finish()` after the second pass returns the whole script, so nothing from the first
    // pass stays in the result.
    EXPECT_EQ(manager.finish(), spoken.text);
    EXPECT_EQ(manager.accumulatedTokens(), spoken.tokenIds);
    // `finish()` yields one more update for the flush window, and then the stream ends.
    EXPECT_TRUE(updates.next().has_value());  // the flush window
    EXPECT_FALSE(updates.next().has_value());
}

// With boosting the final text is the transcript the windows built: with no
// term heard, the updates say so and the text is the script.
TEST_F(SlidingWindowAsrManagerTest, BoostingWithNoTermHeardKeepsTheScript) {
    CustomVocabularyContext vocabulary;
    vocabulary.terms.emplace_back("Kubernetes");
    // A 30 s script that never says the term, fed in 1 s buffers.
    const SpokenText spoken = randomScript(AsrModelVersion::v3, 31, 30 * second);
    testing::LogCapture log;
    SlidingWindowAsrManager manager;
    manager.loadModels(*v3);
    manager.configureVocabularyBoosting(vocabulary, ctcModels());
    const auto buffers = testing::monoBuffers(spoken.utterance.samples, 16000);
    const StreamedRun run = testing::streamAndFinish(manager, buffers, counts(buffers), false);
    EXPECT_EQ(run.text, spoken.text);
    EXPECT_EQ(run.tokens, spoken.tokenIds);
    // Three windows for 30 s, none of which found the term.
    ASSERT_EQ(run.updates.size(), 3u);
    for (const auto& update : run.updates) {
        EXPECT_EQ(update.ctcDetectedTerms, std::vector<std::string>{});
        EXPECT_FALSE(update.ctcAppliedTerms.has_value());
        EXPECT_FALSE(update.ctcReplacements.has_value());
    }
    const auto messages = log.messages("SlidingWindowASR");
    // The first four messages must be initialisation, load, loaded and boosting configured, in
    // that order. Later messages are not checked.
    ASSERT_GE(messages.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(messages.begin(), messages.begin() + 4),
              (std::vector<std::string>{
                  "Initialized SlidingWindowAsrManager with config: chunk=11.0s left=2.0s right=2.0s",
                  "Loading SlidingWindowAsrManager with provided models", "SlidingWindowAsrManager loaded successfully",
                  "Vocabulary boosting configured with 1 terms (isLargeVocab: false)"}));
}

// The v3 set that hears the CTC set's letters ("c" and "k" swapped) writes
// "kubernetes" as "cubernetes"; the CTC set hears it as it was said, and
// the window writes the term. The end of the first window cuts the term's
// last letter; the flush window hears it whole and withdraws the first
// window's tokens: the word the transcript shows is taken back by its
// replacement, and the term comes once.
TEST_F(SlidingWindowAsrManagerTest, AMisheardTermIsReplacedAndTakenBackOnce) {
    // A v3 set built in the ctcPieces variant, downloaded into its own folder so the suite's v3
    // set is left alone.
    const AsrModels lettered =
        testing::loadThroughHub(AsrModelVersion::v3, scratch->path() / "ctc-pieces",
                                testing::builtVariantRoot(TransducerModelSet::Variant::ctcPieces));
    const CtcTokenizer tokenizer = CtcTokenizer::load(*ctcModels().directory);
    std::vector<int> ids;
    // Ids of the CTC set's own pieces for each word, concatenated in speaking order.
    for (const char* word : {"we", "use", "kubernetes", "and", "the", "other", "one"}) {
        const auto pieces = tokenizer.encode(word);
        ids.insert(ids.end(), pieces.begin(), pieces.end());
    }
    korvane::tone::ToneSpeechOptions options;
    options.leadingSilence = 8.4;
    options.wordPause = 0.4;
    options.totalSamples = 20 * second;
    const korvane::tone::ToneUtterance utterance = CtcModelSet::speakIds(ids, options);
    std::vector<std::int64_t> heardIds;
    std::string heard;
    // Maps each spoken slot to the v3 token it sounds as. `heardIds` is what the transducer should
    // decode, before any replacement.
    for (const auto& token : utterance.truth) {
        const auto* spoken = TransducerModelSet::ctcPieceVocabulary().tokenOfSlot(token.slot);
        ASSERT_NE(spoken, nullptr);
        heardIds.push_back(spoken->tokenId);
        heard += spoken->piece;
    }
    // The v3 set hears the term as "cubernetes", which is what boosting has to correct.
    ASSERT_EQ(heard, "\u2581we\u2581use\u2581cubernetes\u2581and\u2581the\u2581other\u2581one");
    // The first window ends between the term's last two pieces.
    ASSERT_LT(utterance.truth[15].startSample + 2560, 208000);
    ASSERT_GT(utterance.truth[16].startSample, 208000);

    CustomVocabularyContext vocabulary;
    vocabulary.terms.emplace_back("Kubernetes");
    SlidingWindowAsrManager manager;
    manager.loadModels(lettered);
    manager.configureVocabularyBoosting(vocabulary, ctcModels());
    const auto buffers = testing::monoBuffers(utterance.samples, 16000);
    const StreamedRun run = testing::streamAndFinish(manager, buffers, counts(buffers), true);
    // The accumulated tokens are the raw transducer tokens: the replacement changes the text, not
    // these ids.
    EXPECT_EQ(run.tokens, heardIds);
    // 20 s of audio: a 13 s first window and a last window from 7 s to the end.
    EXPECT_EQ(windowsOf(run), (std::vector<SampleRange>{{0, 208000}, {112000, 320000}}));
    ASSERT_EQ(run.updates.size(), 2u);
    const auto& first = run.updates[0];
    EXPECT_EQ(first.text, "we use Kubernetes");
    EXPECT_EQ(first.volatileTranscript, "we use Kubernetes");
    EXPECT_EQ(first.ctcDetectedTerms, std::vector<std::string>{"Kubernetes"});
    EXPECT_EQ(first.ctcAppliedTerms, std::vector<std::string>{"Kubernetes"});
    ASSERT_TRUE(first.ctcReplacements.has_value());
    ASSERT_EQ(first.ctcReplacements->size(), 1u);
    // The first window heard the term without its last letter, and that partial word is what gets
    // replaced.
    EXPECT_EQ(first.ctcReplacements->front().originalWord, "cubernete");
    EXPECT_TRUE(first.ctcReplacements->front().shouldReplace);
    const auto& flush = run.updates[1];
    EXPECT_EQ(flush.text, "Kubernetes and the other one");
    // Confirmed and volatile text together hold the term once, even though both windows decoded
    // it.
    EXPECT_EQ(flush.confirmedTranscript + " " + flush.volatileTranscript, "we use Kubernetes and the other one");
    EXPECT_EQ(run.text, "we use Kubernetes and the other one");
}

// Downloads the v3 set from the hub into the given folder and loads it;
// later managers load it from there offline.
TEST_F(SlidingWindowAsrManagerTest, LoadsTheModelsThroughTheHubThenOffline) {
    // A fresh folder, so the load has to download before it can load.
    const fs::path folder = scratch->path() / "downloaded" / folderName(Repo::parakeetV3);
    std::vector<double> fractions;
    {
        testing::LogCapture log;
        testing::ServedRegistry registry;
        registry.serveFolder(Repo::parakeetV3, testing::builtTransducerRoot() / folderName(Repo::parakeetV3));
        testing::ScopedOfflineMode online(false);
        SlidingWindowAsrManager manager;
        // Each progress report's fraction is recorded, so the test can check the download reached
        // completion.
        manager.loadModels(folder,
                           [&](const DownloadProgress& progress) { fractions.push_back(progress.fractionCompleted); });
        // At least one file request proves the models came from the registry, not from a local
        // copy.
        EXPECT_GT(registry.fileRequests(), 0u);
        const auto messages = log.messages("SlidingWindowASR");
        // Four messages, of which only the last three are checked.
        ASSERT_EQ(messages.size(), 4u);
        EXPECT_EQ(messages[1], "Loading ASR models...");
        EXPECT_EQ(messages[2], "Loading SlidingWindowAsrManager with provided models");
        EXPECT_EQ(messages[3], "SlidingWindowAsrManager loaded successfully");
    }
    ASSERT_FALSE(fractions.empty());
    EXPECT_DOUBLE_EQ(fractions.back(), 1.0);

    // Offline for the rest of the test. This manager can only load what the first one downloaded.
    testing::ScopedOfflineMode offline(true);
    SlidingWindowAsrManager manager;
    manager.loadModels(folder);
    const SpokenText spoken = randomScript(AsrModelVersion::v3, 8, 16 * second);
    const auto buffers = testing::monoBuffers(spoken.utterance.samples, 16000);
    const StreamedRun run = testing::streamAndFinish(manager, buffers, counts(buffers), false);
    expectScript(run, spoken);

    // Offline with nothing in the folder: the load fails and nothing starts.
    SlidingWindowAsrManager missing;
    // `startStreaming()` throws `ASRError` because the failed load left the manager without
    // models.
    EXPECT_ANY_THROW(missing.loadModels(scratch->path() / "nowhere" / folderName(Repo::parakeetV3)));
    EXPECT_THROW(missing.startStreaming(), ASRError);
}

}  // namespace
}  // namespace sonvex
