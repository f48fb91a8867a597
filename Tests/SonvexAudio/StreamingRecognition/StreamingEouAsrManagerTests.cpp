// The end-of-utterance recogniser on its tone set: loading through the hub,
// tone speech of seeded random scripts read back at every window size and
// in buffers of any size and format, the end-of-utterance debounce, re-arm
// and replay, the end of a stream, and windows that fail or meet outputs
// they cannot read.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "CacheAwareToneSpeech.hpp"
#include "Platform/Json/JsonDecoding.hpp"
#include "Platform/ML/Builder/GraphBuilder.hpp"
#include "Platform/ML/MLPredictionFault.hpp"
#include "Platform/Media/PCMBuffer.hpp"
#include "Platform/System/FileContents.hpp"
#include "SonvexAudio/Core/Results/ASRError.hpp"
#include "SonvexAudio/StreamingRecognition/RnntDecoder.hpp"
#include "SonvexAudio/StreamingRecognition/StreamingEouAsrManager.hpp"
#include "SonvexAudio/Transducer/Tokenizer.hpp"
#include "Tests/Support/HubNetwork/NetworkTestSupport.hpp"
#include "Tests/Support/HubNetwork/ServedRegistry.hpp"
#include "Tests/Support/Log/LogCapture.hpp"
#include "Tests/Support/ML/ModelFixtures.hpp"
#include "Tests/Support/Models/ModelFolders.hpp"
#include "Tools/StreamingModels/StreamingModelSet.hpp"
#include "Tools/ToneSpeech/ToneSynthesiser.hpp"
#include <nlohmann/json.hpp>

namespace sonvex {
namespace {

namespace fs = std::filesystem;
using korvane::tone::ToneSpeechOptions;
using korvane::tone::ToneSynthesiser;
using korvane::tools::StreamingModelSet;
using namespace cache_aware_test;

// Returns the end-of-utterance vocabulary of the streaming model set; every utterance here is
// synthesised from it, and expected ids are looked up in it, so speech and expectations always
// share one table.
const auto& vocabulary() { return StreamingModelSet::eouVocabulary(); }

// Only the two silences are set; every other tone option keeps its default, so utterances differ
// only in how much quiet surrounds them.
ToneSpeechOptions silenceAround(double leading, double trailing) {
    ToneSpeechOptions options;
    options.leadingSilence = leading;
    options.trailingSilence = trailing;
    return options;
}

// The compiled model folder for one window size, found under the built root by the folder name of
// that size's repo; loaded() and the local loads read from here.
fs::path folderOf(StreamingChunkSize size) { return builtRoot() / folderName(repo(size)); }

// A snapshot of the three lists a run leaves behind; the defaulted comparison checks ids, token
// times and end-of-utterance times element by element, so one EXPECT_EQ compares whole runs.
struct Heard {
    std::vector<std::int64_t> ids;
    std::vector<std::int64_t> times;
    std::vector<std::int64_t> eouTimes;
    bool operator==(const Heard&) const = default;
};

// The vectors are built from the manager's lists at the moment of the call, so a later finish() or
// reset() does not change a Heard already taken.
Heard heard(const StreamingEouAsrManager& manager) {
    return {manager.tokenIds(), manager.getTokenTimestampsMs(), manager.getEouTimestampsMs()};
}

// Feeds the samples, decoding after every buffer, then a second and a half
// of silence so that every burst lies in a decoded window.
Heard speak(StreamingEouAsrManager& manager, std::span<const float> samples, std::size_t bufferSize,
            bool wide = false) {
    // The wide flag is passed to feed unchanged; processing runs after each buffer, so windows are
    // decoded as audio arrives rather than all at the end.
    feed(
        samples, bufferSize, [&](const platform::PCMBuffer& buffer) { manager.appendAudio(buffer); },
        [&] { manager.processBufferedAudio(); }, wide);
    // injectSilence takes seconds; at 16 kHz, 1.5 s is 24000 samples of zeros.
    manager.injectSilence(1.5);
    // The lists are read without finish(), so the caller may still call finish() for the text or
    // keep streaming.
    manager.processBufferedAudio();
    return heard(manager);
}

// Within one of the recogniser's frames of the kit's truth frame (the
// 1280 ms set decides each frame beside the next one, a frame late).
void expectTimesNearTruth(const std::vector<std::int64_t>& times, const korvane::tone::ToneUtterance& utterance,
                          StreamingChunkSize size) {
    // ASSERT returns from this void helper on a count mismatch, so the loop below never indexes
    // truth past its end.
    ASSERT_EQ(times.size(), utterance.truth.size());
    // 40 ms for the 160 ms set and 80 ms for the others, as the last test checks.
    const std::int64_t frameMs = geometry(size).frameDurationMs();
    for (std::size_t index = 0; index < times.size(); ++index) {
        // Truth frames count in 80 ms units: a token at frame 3 was spoken at 240 ms.
        const std::int64_t truthMs = utterance.truth[index].frame * 80;
        // The allowed gap is one recogniser frame, e.g. 80 ms at the 320 ms set, so a token
        // decided one frame late still passes.
        EXPECT_LE(std::abs(times[index] - truthMs), frameMs)
            << "token " << index << " at " << times[index] << " ms, spoken at " << truthMs << " ms";
    }
}

// Each test gets its own scratch folder and a log capture; loaded() builds a manager with a
// default model configuration and loads it from the built folder of its size.
class StreamingEouTest : public ::testing::Test {
protected:
    std::unique_ptr<StreamingEouAsrManager> loaded(StreamingChunkSize size, std::int64_t debounceMs = 1280) {
        // The third argument is the end-of-utterance debounce in milliseconds, 1280 unless a test
        // passes another.
        auto manager = std::make_unique<StreamingEouAsrManager>(platform::ml::MLModelConfiguration{}, size, debounceMs);
        manager->loadModels(folderOf(size));
        return manager;
    }

    platform::ml::testing::ScratchFolder scratch;
    testing::LogCapture log;
};

// Each size is first downloaded from the served registry into a scratch data home, then loaded
// again offline, where it must be served from that download alone.
TEST_F(StreamingEouTest, EachWindowSizeLoadsThroughTheHubThenOffline) {
    testing::ServedRegistry registry;
    // false keeps the network allowed for the first load of each size.
    testing::ScopedOfflineMode online{false};
    // Points the data home into scratch, so downloads land under base and nothing outside the test
    // is touched.
    testing::ScopedEnvironment data{"XDG_DATA_HOME", (scratch / "data").string()};
    for (const auto size : allCases<StreamingChunkSize>()) registry.serveFolder(repo(size), folderOf(size));
    // The checked vocab path repeats parakeet-eou-streaming once under base, then adds the size's
    // subdirectory.
    const fs::path base = scratch / "data" / "SonvexAudio" / "Models" / "parakeet-eou-streaming";
    const auto utterance = ToneSynthesiser::speakPieces(vocabulary(), {"\u2581the", "\u2581cat", "s", "\u2581sat"});
    for (const auto size : allCases<StreamingChunkSize>()) {
        SCOPED_TRACE(std::string(geometry(size).modelSubdirectory));
        StreamingEouAsrManager manager({}, size, 1280);
        // 100 samples at 0.5 buffered before any model is loaded.
        manager.appendAudio(platform::PCMBuffer::mono(std::vector<float>(100, 0.5f), 16000.0));
        manager.loadModels();
        EXPECT_TRUE(fs::exists(base / "parakeet-eou-streaming" / geometry(size).modelSubdirectory / "vocab.json"));
        // Audio appended before the load is dropped by it.
        EXPECT_EQ(manager.bufferedSampleCount(), 0u);
        speak(manager, utterance.samples, 4000);
        EXPECT_EQ(manager.finish(), "the cats sat");

        // The request count after the online load; the offline load must not add a single request.
        const auto requests = registry.fileRequests();
        testing::ScopedOfflineMode offline{true};
        StreamingEouAsrManager again({}, size, 1280);
        again.loadModels();
        EXPECT_EQ(registry.fileRequests(), requests);
        speak(again, utterance.samples, 4000);
        EXPECT_EQ(again.finish(), "the cats sat");
    }
    // displayName needs no loaded models; the 320 ms set reports this fixed name.
    EXPECT_EQ(StreamingEouAsrManager({}, StreamingChunkSize::ms320, 1280).displayName(), "Parakeet EOU 120M (630ms)");
    EXPECT_TRUE(log.contains("Models loaded successfully.", "StreamingEOU"));
}

// Two seeded scripts per size, read back through the same loaded manager; each must give exactly
// the scripted ids, times within a frame of truth, and raw pieces matching the tokenizer.
TEST_F(StreamingEouTest, RandomScriptsReadBackAtEveryWindowSize) {
    for (const auto size : allCases<StreamingChunkSize>()) {
        const auto manager = loaded(size);
        for (const std::uint64_t seed : {11u, 12u}) {
            const auto spoken =
                script(vocabulary(), seed + 10 * static_cast<std::uint64_t>(size), 16.0, {StreamingModelSet::eouSlot});
            SCOPED_TRACE(spoken.description() + " at " + std::string(geometry(size).modelSubdirectory));
            // reset() between seeds keeps the models and starts a fresh stream, so the second
            // script is not timed after the first.
            manager->reset();
            // Seed 12 runs with wide set, so each size is fed in both modes.
            const Heard result = speak(*manager, spoken.utterance.samples, 16000, seed == 12);
            EXPECT_EQ(result.ids, idsOf(vocabulary(), spoken.utterance));
            expectTimesNearTruth(result.times, spoken.utterance, size);
            EXPECT_TRUE(result.eouTimes.empty());
            // The tokenizer is read straight from the folder's vocab.json; rawToken is
            // dereferenced, so each decoded id must be one it knows.
            const Tokenizer tokenizer(folderOf(size) / "vocab.json");
            std::vector<std::string> pieces;
            for (const auto id : result.ids) pieces.push_back(*tokenizer.rawToken(id));
            EXPECT_EQ(manager->getRawTokenStrings(), pieces);
        }
    }
}

// Hostile calls: a buffer holding a NaN, an infinity or a sample past the
// SDK's bound is refused at both audio entries before any model runs and
// nothing of it is kept; the stream refused mid-way and continued reads back
// exactly as one uninterrupted run, as it does past callbacks that throw.
TEST_F(StreamingEouTest, UnusableAudioAndThrowingCallbacksLeaveTheStreamWhole) {
    // One 6 s script on the 320 ms set, decoded cleanly first as the reference for every hostile
    // run.
    const auto spoken = script(vocabulary(), 17, 6.0, {StreamingModelSet::eouSlot});
    const auto manager = loaded(StreamingChunkSize::ms320);
    const Heard expected = speak(*manager, spoken.utterance.samples, 4000);
    ASSERT_EQ(expected.ids, idsOf(vocabulary(), spoken.utterance));
    // The reference text, taken after the reference lists were snapshotted, since finish() empties
    // them.
    const std::string text = manager->finish();
    bool wide = false;
    // wide flips after each unusable value, so successive values are refused under alternating
    // feed modes.
    for (const float value : unusableValues()) {
        SCOPED_TRACE(value);
        manager->reset();
        // The helper feeds 4000-sample buffers with the bad value placed as its 11 argument
        // directs; each refused buffer must leave no trace.
        feedRefusingUnusableAt(*manager, spoken.utterance.samples, 4000, 11, value, wide);
        manager->injectSilence(1.5);
        manager->processBufferedAudio();
        // Equal to the reference, times included: the refused buffers added no samples to the
        // stream's clock.
        EXPECT_EQ(heard(*manager), expected);
        EXPECT_EQ(manager->finish(), text);
        wide = !wide;
    }

    // A partial-text callback that throws: the processing call that ran it
    // passes its failure on, and the stream goes on as one run.
    manager->reset();
    // The helper reports how many callbacks threw; two are expected, and the lists and text must
    // still match the reference.
    EXPECT_EQ(feedPastThrowingCallbacks(*manager, spoken.utterance.samples, 4000, 2), 2);
    manager->injectSilence(1.5);
    manager->processBufferedAudio();
    EXPECT_EQ(heard(*manager), expected);
    EXPECT_EQ(manager->finish(), text);
}

// Decoding must not depend on how audio is split: one reference per size, compared with runs fed
// in 1, 37, 1600 and 16000-sample buffers, with the fused decoder, after reset() and after a
// finish().
TEST_F(StreamingEouTest, BufferSizesFusedDecodingResetAndFinishAgree) {
    const auto spoken = script(vocabulary(), 31, 5.0, {StreamingModelSet::eouSlot});
    const auto samples = spoken.utterance.samples;
    for (const auto size : {StreamingChunkSize::ms160, StreamingChunkSize::ms320}) {
        SCOPED_TRACE(std::string(geometry(size).modelSubdirectory));
        const auto reference = loaded(size);
        // The reference takes the whole script as a single buffer.
        const Heard expected = speak(*reference, samples, samples.size());
        EXPECT_EQ(expected.ids, idsOf(vocabulary(), spoken.utterance));
        // 37 divides neither a shift nor a second, so windows are assembled across uneven buffer
        // edges; 1 sends every sample alone.
        for (const std::size_t bufferSize : {std::size_t{1}, std::size_t{37}, std::size_t{1600}, std::size_t{16000}}) {
            const auto manager = loaded(size);
            EXPECT_EQ(speak(*manager, samples, bufferSize), expected) << bufferSize << "-sample buffers";
        }

        {
            // Set before the load, since the fused path is chosen when the models are loaded.
            testing::ScopedEnvironment fused{"SONVEX_EOU_FUSED", "1"};
            const auto manager = loaded(size);
            // Armed on the separate joint model; if the fused decoder is really used, that model
            // is never asked to predict and this never fires.
            platform::ml::MLPredictionFault neverJoint("joint_decision.mlmodelc");
            EXPECT_EQ(speak(*manager, samples, 5000), expected);
            EXPECT_FALSE(neverJoint.fired());
            EXPECT_TRUE(log.contains("SONVEX_EOU_FUSED=1: using fused decoder+joint_decision", "StreamingEOU"));
        }

        // reset() then the same audio gives the same run; finish() alone
        // ends the text but the stream's times run on.
        reference->reset();
        // After reset(), 7000-sample buffers give exactly the reference, times included.
        EXPECT_EQ(speak(*reference, samples, 7000), expected);
        const std::string text = reference->finish();
        EXPECT_FALSE(text.empty());
        // Samples to milliseconds at 16 samples per ms: 48000 processed samples give an offset of
        // 3000 ms.
        const std::int64_t offsetMs = reference->totalSamplesProcessed() / 16;
        // No reset here: the same ids come back with every time moved by the offset, because
        // finish() cleared the lists but not the stream's clock.
        const Heard second = speak(*reference, samples, 7000);
        EXPECT_EQ(second.ids, expected.ids);
        std::vector<std::int64_t> shifted;
        for (const auto time : expected.times) shifted.push_back(time + offsetMs);
        EXPECT_EQ(second.times, shifted);

        // Everything appended first, then finish(): the same text.
        const auto whole = loaded(size);
        // Only appends; no window is decoded until finish().
        feed(samples, 3000, [&](const platform::PCMBuffer& buffer) { whole->appendAudio(buffer); });
        // finish() decodes all buffered audio itself and gives the same text as the streamed
        // reference.
        EXPECT_EQ(whole->finish(), text);
        EXPECT_EQ(whole->bufferedSampleCount(), 0u);
        // Every sample lay in a decoded shift.
        EXPECT_GE(whole->totalSamplesProcessed(), static_cast<std::int64_t>(samples.size()));
    }
}

// With SONVEX_EOU_FUSED set to 1 but the fused bundle absent, the load warns and takes the
// reference path; any other value, such as "true", must produce no log line naming the variable.
TEST_F(StreamingEouTest, FusedRequestWithoutTheFusedModelWarnsAndOtherValuesAreIgnored) {
    const fs::path folder = scratch / "eou";
    // A private copy, so deleting the fused bundle leaves the built folder intact.
    copyFolder(folderOf(StreamingChunkSize::ms320), folder);
    fs::remove_all(folder / "decoder_joint_decision_fused.mlmodelc");
    {
        testing::ScopedEnvironment fused{"SONVEX_EOU_FUSED", "1"};
        StreamingEouAsrManager manager({}, StreamingChunkSize::ms320, 1280);
        manager.loadModels(folder);
        EXPECT_TRUE(log.contains("SONVEX_EOU_FUSED=1 set but decoder_joint_decision_fused.mlmodelc not found in " +
                                     folder.string() + "; using reference decoder+joint path",
                                 "StreamingEOU"));
    }
    testing::ScopedEnvironment other{"SONVEX_EOU_FUSED", "true"};
    // Only log lines written after this point, by the load below, are searched.
    const auto before = log.lines().size();
    StreamingEouAsrManager manager({}, StreamingChunkSize::ms320, 1280);
    manager.loadModels(folderOf(StreamingChunkSize::ms320));
    for (std::size_t index = before; index < log.lines().size(); ++index)
        EXPECT_EQ(log.lines()[index].find("SONVEX_EOU_FUSED"), std::string::npos);
}

// A single token placed at a known sample must get an exact timestamp for each window size.
TEST_F(StreamingEouTest, TokenTimesFollowTheWindowAndFrame) {
    struct Case {
        StreamingChunkSize size;
        // Samples of silence placed before the token, at 16 per millisecond.
        std::int64_t leadingSamples;
        std::int64_t expectedMs;
    };
    // ms320: frame 1 of the window decoded when 3 had been: (3 x 4 + 1) x 80.
    for (const Case& item : {Case{StreamingChunkSize::ms320, 16640, 1040}, Case{StreamingChunkSize::ms160, 640, 40},
                             Case{StreamingChunkSize::ms1280, 20480, 1360}}) {
        // Leading silence is zeroed so startOffset alone places the token.
        ToneSpeechOptions options;
        options.leadingSilence = 0.0;
        options.startOffset = item.leadingSamples;
        // One token at slot 5.
        const auto utterance = ToneSynthesiser::speakSlots({5}, options);
        const auto manager = loaded(item.size);
        const Heard result = speak(*manager, utterance.samples, utterance.samples.size());
        ASSERT_EQ(result.ids.size(), 1u);
        EXPECT_EQ(result.times[0], item.expectedMs);
    }
}

// Words, "<eou>", then silence: the candidate opens at the end-of-utterance
// window and is confirmed once the debounce has passed without a token.
struct EouSpeech {
    // The whole stream: words, their silence, "<eou>" and its trailing silence, with truth entries
    // for all four tokens.
    korvane::tone::ToneUtterance utterance;
    // The ids of the three words alone; "<eou>" itself never appears among the token ids.
    std::vector<std::int64_t> wordIds;
};

// The end-of-utterance token comes 1.5 s after the words, so that it has a
// window of its own at every size.
EouSpeech wordsThenEou(double silenceSeconds) {
    // 0.32 s before the words and 1.5 s after them.
    auto utterance =
        ToneSynthesiser::speakPieces(vocabulary(), {"\u2581the", "\u2581dog", "\u2581sat"}, silenceAround(0.32, 1.5));
    // "<eou>" starts right at the join, followed by the caller's silence.
    const auto end = ToneSynthesiser::speakPieces(vocabulary(), {"<eou>"}, silenceAround(0.0, silenceSeconds));
    // Its truth is given relative to its own piece, so every entry is moved by the length of the
    // words part.
    const auto offset = static_cast<std::int64_t>(utterance.samples.size());
    utterance.samples.insert(utterance.samples.end(), end.samples.begin(), end.samples.end());
    for (auto token : end.truth) {
        token.startSample += offset;
        // Integer division drops any remainder of the offset in frames, while startSample stays
        // exact.
        token.frame += offset / korvane::tone::frameSamples;
        utterance.truth.push_back(token);
    }
    return {utterance, {10, 13, 14}};
}

// Every size must confirm one end of utterance after the debounce and report the words' text once;
// later silence and a second "<eou>" add nothing.
TEST_F(StreamingEouTest, AnEndOfUtteranceIsConfirmedOnceAfterTheDebounce) {
    const auto speech = wordsThenEou(3.0);
    // The last truth entry is the "<eou>" token, so this is its start sample.
    const std::int64_t eouStart = speech.utterance.truth.back().startSample;
    for (const auto size : allCases<StreamingChunkSize>()) {
        SCOPED_TRACE(std::string(geometry(size).modelSubdirectory));
        const auto manager = loaded(size);
        std::vector<std::string> said;
        // Collects every confirmed text; exactly one entry is expected.
        manager->setEouCallback([&](const std::string& text) { said.push_back(text); });
        const Heard result = speak(*manager, speech.utterance.samples, 4000);
        EXPECT_EQ(result.ids, speech.wordIds);
        ASSERT_EQ(said, std::vector<std::string>{"the dog sat"});
        ASSERT_EQ(result.eouTimes.size(), 1u);
        EXPECT_TRUE(manager->eouDetected());
        // Confirmed at the end of the first window that closes the debounce
        // after the window that heard "<eou>".
        const std::int64_t shift = geometry(size).shiftSamples;
        // No earlier than the token's start plus the 1280 ms debounce (20480 samples), and no
        // later than two shifts past that.
        EXPECT_GE(result.eouTimes[0], (eouStart + 1280 * 16) / 16);
        EXPECT_LE(result.eouTimes[0], (eouStart + 1280 * 16 + 2 * shift) / 16);
        // More silence and another "<eou>" confirm nothing more.
        const auto more = ToneSynthesiser::speakPieces(vocabulary(), {"<eou>"}, silenceAround(0.3, 2.0));
        speak(*manager, more.samples, 4000);
        EXPECT_EQ(said.size(), 1u);
        EXPECT_EQ(manager->getEouTimestampsMs().size(), 1u);
    }
    // A window that says words and then "<eou>" opens no candidate.
    const auto manager = loaded(StreamingChunkSize::ms1280, 0);
    ToneSpeechOptions tight;
    tight.trailingSilence = 0.0;
    const auto together = ToneSynthesiser::speakPieces(vocabulary(), {"\u2581a", "<eou>"}, tight);
    std::vector<float> window = together.samples;
    // Padded with zeros to exactly one window of the 1280 ms set, so a single window holds both
    // tokens.
    window.resize(static_cast<std::size_t>(geometry(StreamingChunkSize::ms1280).chunkSamples), 0.0f);
    manager->appendAudio(platform::PCMBuffer::mono(window, 16000.0));
    manager->processBufferedAudio();
    EXPECT_EQ(manager->processedChunks(), 1);
    EXPECT_EQ(manager->tokenIds(), std::vector<std::int64_t>{11});
    EXPECT_FALSE(manager->eouDetected());
}

// After a confirmed end of utterance, rearm() must leave the manager as if a fresh stream had been
// started at the candidate's sample, with or without the old transcript kept.
TEST_F(StreamingEouTest, RearmReplaysFromTheCandidateAsAFreshlyArmedStream) {
    const auto speech = wordsThenEou(2.0);
    const auto after =
        ToneSynthesiser::speakPieces(vocabulary(), {"\u2581on", "\u2581a", "\u2581mat"}, silenceAround(0.0, 0.5));
    for (const bool keep : {false, true}) {
        const auto manager = loaded(StreamingChunkSize::ms320);
        // The speech is decoded without the closing silence of speak().
        feed(
            speech.utterance.samples, 4000, [&](const platform::PCMBuffer& buffer) { manager->appendAudio(buffer); },
            [&] { manager->processBufferedAudio(); });
        ASSERT_TRUE(manager->eouDetected());
        // The audio kept since the candidate opened; rearm() replays it.
        const auto tail = manager->replayTail();
        ASSERT_FALSE(tail.samples.empty());
        // The tail holds the most recent samples, so its first sample sits at the processed count
        // minus its length.
        const std::int64_t tailStart =
            manager->totalSamplesProcessed() - static_cast<std::int64_t>(tail.samples.size());
        const Heard before = heard(*manager);
        // keep decides whether the words heard so far stay in the lists.
        manager->rearm(keep);
        speak(*manager, after.samples, 4000);
        const Heard replayed = heard(*manager);

        // A stream armed at the candidate: the same audio from there on.
        const auto fresh = loaded(StreamingChunkSize::ms320);
        // The same stream cut at the candidate's sample, fed to a new manager.
        const std::vector<float> fromCandidate(speech.utterance.samples.begin() + tailStart,
                                               speech.utterance.samples.end());
        feed(
            fromCandidate, fromCandidate.size(), [&](const platform::PCMBuffer& b) { fresh->appendAudio(b); },
            [&] { fresh->processBufferedAudio(); });
        const Heard armed = speak(*fresh, after.samples, 4000);
        // The expected lists are the old snapshot when kept (empty otherwise), followed by the
        // fresh stream's lists with every time moved forward by the tail's start in ms.
        Heard expected = keep ? before : Heard{};
        for (const auto id : armed.ids) expected.ids.push_back(id);
        for (const auto time : armed.times) expected.times.push_back(time + tailStart / 16);
        for (const auto time : armed.eouTimes) expected.eouTimes.push_back(time + tailStart / 16);
        EXPECT_EQ(replayed, expected) << (keep ? "kept" : "dropped") << " transcript";
        // The last three ids spell "on a mat": 15, 11, 16.
        EXPECT_EQ(std::vector<std::int64_t>(replayed.ids.end() - 3, replayed.ids.end()),
                  (std::vector<std::int64_t>{15, 11, 16}));
    }
}

// 1.4 s of silence after "<eou>" and no processing before finish(), so the confirmation must come
// from the windows finish() decodes, padding included.
TEST_F(StreamingEouTest, FinishDecodesPaddedWindowsThatMayConfirm) {
    const auto speech = wordsThenEou(1.4);
    const auto manager = loaded(StreamingChunkSize::ms320);
    std::vector<std::string> said;
    manager->setEouCallback([&](const std::string& text) { said.push_back(text); });
    // One buffer, appended only.
    feed(speech.utterance.samples, speech.utterance.samples.size(),
         [&](const platform::PCMBuffer& buffer) { manager->appendAudio(buffer); });
    EXPECT_EQ(manager->finish(), "the dog sat");
    EXPECT_EQ(said, std::vector<std::string>{"the dog sat"});
    const std::int64_t samples = static_cast<std::int64_t>(speech.utterance.samples.size());
    const std::int64_t shift = geometry(StreamingChunkSize::ms320).shiftSamples;
    // The processed count rounded up to whole shifts: with a shift of 4 samples, 10 samples would
    // count as 12.
    EXPECT_EQ(manager->totalSamplesProcessed(), (samples + shift - 1) / shift * shift);
    // One chunk per shift, rounded up the same way.
    EXPECT_EQ(manager->processedChunks(), (samples + shift - 1) / shift);
    // finish() emptied the lists and kept the stream; an empty buffer decodes nothing.
    EXPECT_TRUE(manager->tokenIds().empty());
    // With no buffered audio, finish() decodes no window and returns empty text.
    EXPECT_EQ(manager->finish(), "");
    EXPECT_EQ(manager->processedChunks(), (samples + shift - 1) / shift);
}

// A prediction failure injected at each model in turn must throw out of processing, change
// nothing, and let a plain retry give exactly the uninterrupted run.
TEST_F(StreamingEouTest, AFailedWindowChangesNothingAndARetryEqualsAnUninterruptedRun) {
    const auto spoken = script(vocabulary(), 41, 10.0, {StreamingModelSet::eouSlot});
    const auto samples = spoken.utterance.samples;
    const Heard expected = speak(*loaded(StreamingChunkSize::ms320), samples, samples.size());
    ASSERT_EQ(expected.ids, idsOf(vocabulary(), spoken.utterance));
    for (const auto& [bundle, skip] : {std::pair<std::string, int>{"streaming_encoder.mlmodelc", 7},
                                       {"joint_decision.mlmodelc", 25},
                                       {"decoder.mlmodelc", 40}}) {
        SCOPED_TRACE(bundle);
        const auto manager = loaded(StreamingChunkSize::ms320);
        platform::ml::MLPredictionFault fault(bundle, skip);
        feed(samples, samples.size(), [&](const platform::PCMBuffer& buffer) { manager->appendAudio(buffer); });
        // All audio was appended in one buffer, so the single processing call meets the injected
        // failure.
        EXPECT_THROW(manager->processBufferedAudio(), std::exception);
        ASSERT_TRUE(fault.fired());
        // With no new audio, the retry decodes the audio the failed call left buffered, then the
        // closing silence.
        EXPECT_EQ(speak(*manager, {}, 1), expected);
    }
}

// Without models, processing throws notInitialized and keeps the audio; bad silence lengths are
// refused; encoders with unreadable outputs throw processingFailed and keep the audio; a failed
// reload keeps the earlier models.
TEST_F(StreamingEouTest, UnloadedOrUnreadableModelsKeepTheAudio) {
    StreamingEouAsrManager unloaded({}, StreamingChunkSize::ms160, 1280);
    unloaded.injectSilence(0.5);
    // 0.5 s at 16 kHz is 8000 samples.
    EXPECT_EQ(unloaded.bufferedSampleCount(), 8000u);
    EXPECT_EQ(unloaded.processedChunks(), 0);
    try {
        unloaded.processBufferedAudio();
        ADD_FAILURE() << "decoded without models";
    } catch (const ASRError& error) {
        EXPECT_EQ(error.kind(), ASRError::Kind::notInitialized);
    }
    // The failed call removed none of the buffered samples.
    EXPECT_EQ(unloaded.bufferedSampleCount(), 8000u);
    // Negative, NaN and very large lengths are rejected before any sample is added.
    for (const double bad : {-1.0, std::nan(""), 1e12})
        EXPECT_THROW(unloaded.injectSilence(bad), std::invalid_argument);
    EXPECT_THROW(unloaded.finish(), ASRError);

    // Encoders whose output is missing, of another rank or of integers.
    using platform::ml::GraphBuilder;
    using platform::ml::MLMultiArrayDataType;
    // The 320 ms geometry sizes the replacement encoders' inputs.
    const auto size = geometry(StreamingChunkSize::ms320);
    struct Case {
        const char* name;
        std::function<void(GraphBuilder&, const platform::ml::GraphTensor&)> output;
    };
    // Each case adds an output that cannot be read: the wrong name, the mel reshaped to rank two,
    // or the mel cast to int32.
    const std::vector<Case> cases{
        {"missing", [](GraphBuilder& g, const auto& mel) { g.addOutput("something_else", mel); }},
        {"rank two",
         [](GraphBuilder& g, const auto& mel) {
             g.addOutput("encoded_output", g.reshape(mel, {128, -1}));
         }},
        {"integers", [](GraphBuilder& g,
                        const auto& mel) { g.addOutput("encoded_output", g.cast(mel, MLMultiArrayDataType::int32)); }},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        const fs::path folder = scratch / item.name;
        copyFolder(folderOf(StreamingChunkSize::ms320), folder);
        GraphBuilder graph;
        // The inputs carry the names and shapes the manager feeds, so the call itself succeeds and
        // only the output is unreadable.
        const auto mel = graph.addInput("audio_signal", MLMultiArrayDataType::float32, {1, 128, size.melFrames});
        graph.addInput("audio_length", MLMultiArrayDataType::int32, {1});
        graph.addInput("pre_cache", MLMultiArrayDataType::float32, {1, 128, size.preCacheSize});
        graph.addInput("cache_last_channel", MLMultiArrayDataType::float32, {17, 1, 70, 512});
        graph.addInput("cache_last_time", MLMultiArrayDataType::float32, {17, 1, 512, 8});
        graph.addInput("cache_last_channel_len", MLMultiArrayDataType::int32, {1});
        item.output(graph, mel);
        // Overwrites the copied encoder, leaving the other bundles as built.
        graph.writeCompiled(folder / "streaming_encoder.mlmodelc");
        StreamingEouAsrManager manager({}, StreamingChunkSize::ms320, 1280);
        manager.loadModels(folder);
        // 1 s, 16000 samples, enough for at least one window.
        manager.injectSilence(1.0);
        try {
            manager.processBufferedAudio();
            ADD_FAILURE() << "decoded an unreadable output";
        } catch (const ASRError& error) {
            EXPECT_EQ(error.kind(), ASRError::Kind::processingFailed);
        }
        // The whole second of audio is still buffered, and no chunk was counted.
        EXPECT_EQ(manager.bufferedSampleCount(), 16000u);
        EXPECT_EQ(manager.processedChunks(), 0);
    }

    // A failed reload keeps the models held before.
    const auto manager = loaded(StreamingChunkSize::ms320);
    // The "missing" folder left by the first case, now without its vocab.json, so the reload
    // throws.
    fs::remove_all(scratch / "missing" / "vocab.json");
    EXPECT_THROW(manager->loadModels(scratch / "missing"), std::exception);
    const auto utterance = ToneSynthesiser::speakPieces(vocabulary(), {"\u2581it", "\u2581is"});
    speak(*manager, utterance.samples, 4000);
    EXPECT_EQ(manager->finish(), "it is");
    // cleanup() drops the models, so processing after it throws ASRError again.
    manager->cleanup();
    manager->injectSilence(1.0);
    EXPECT_THROW(manager->processBufferedAudio(), ASRError);
}

TEST_F(StreamingEouTest, DebugFeaturesKeepEveryWindowsMel) {
    // The fourth argument turns on keeping each window's mel features.
    StreamingEouAsrManager manager({}, StreamingChunkSize::ms320, 1280, true);
    EXPECT_TRUE(manager.debugFeatures());
    manager.loadModels(folderOf(StreamingChunkSize::ms320));
    manager.injectSilence(1.0);
    // process() decodes too: 1 s of silence plus 100 samples gives two windows and no text.
    EXPECT_EQ(manager.process(platform::PCMBuffer::mono(std::vector<float>(100), 16000.0)), "");
    EXPECT_EQ(manager.processedChunks(), 2);
    manager.saveDebugFeatures(scratch / "features.json");
    const auto document = platform::json::parse(platform::readFileContents(scratch / "features.json"));
    // 2 x 128 x 64 = 16384 values, one block of 128 by 64 per window, the count the log line
    // reports.
    EXPECT_EQ(document["count"], 2 * 128 * 64);
    EXPECT_EQ(document["mel_features"].size(), 2u * 128 * 64);
    EXPECT_TRUE(log.contains("Dumped 16384 features to ", "StreamingEOU"));
}

// A reset() or cleanup() while windows are being decoded voids the window in
// flight; the stream after it is a fresh one.
TEST_F(StreamingEouTest, ResetAndCleanupDuringWindowsStartAFreshStream) {
    // A worker repeatedly appends the first 16000 samples and processes them, while another party
    // resets the manager, or every fourth round cleans up and reloads; afterwards a reset stream
    // must read back exactly the reference.
    const auto spoken = script(vocabulary(), 81, 6.0, {StreamingModelSet::eouSlot});
    const auto& samples = spoken.utterance.samples;
    const Heard expected = speak(*loaded(StreamingChunkSize::ms160), samples, samples.size());
    const auto manager = loaded(StreamingChunkSize::ms160);
    interruptWhileProcessing(
        [&] {
            manager->appendAudio(platform::PCMBuffer::mono(std::span(samples).first(16000), 16000.0));
            try {
                // Throws ASRError when it runs between a clean-up and the reload that follows.
                manager->processBufferedAudio();
            } catch (const ASRError&) {
                // Between a clean-up and the next load.
            }
        },
        [&](int round) {
            // Rounds 3, 7, 11 and so on clean up and reload; every other round only resets.
            if (round % 4 == 3) {
                manager->cleanup();
                manager->loadModels(folderOf(StreamingChunkSize::ms160));
            } else {
                manager->reset();
            }
        });
    // Voids whatever the last round left, so the check starts from a fresh stream.
    manager->reset();
    EXPECT_EQ(speak(*manager, samples, 4000), expected);
}

// While the encoder works on a window: a second processing call waits and
// each window is decoded once; a reset() voids the window, which lands
// nothing, removes none of the new stream's samples and ends its call
// normally, failed or not; a cleanup() leaves it models that stay alive.
TEST_F(StreamingEouTest, CallsDuringAnEncoderCallNeitherRepeatNorLeakTheWindow) {
    // The helper interrupts calls into the streaming encoder; each recovered stream must read back
    // its own reference, and after a reset the manager must hold no samples, chunks or tokens.
    const auto size = StreamingChunkSize::ms320;
    const auto first = script(vocabulary(), 101, 5.0, {StreamingModelSet::eouSlot}).utterance.samples;
    const auto second = script(vocabulary(), 102, 5.0, {StreamingModelSet::eouSlot});
    const Heard expectedFirst = speak(*loaded(size), first, first.size());
    // Separate references for the stream before and after the interruption.
    const Heard expectedSecond = speak(*loaded(size), second.utterance.samples, second.utterance.samples.size());
    ASSERT_EQ(expectedSecond.ids, idsOf(vocabulary(), second.utterance));
    interruptDuringEncoderCalls(
        "streaming_encoder.mlmodelc", [&] { return loaded(size); }, first, second.utterance.samples,
        [&](StreamingAsrManager& manager, bool secondStream) {
            // No new audio: only the buffered audio and the closing silence are decoded.
            EXPECT_EQ(speak(static_cast<StreamingEouAsrManager&>(manager), {}, 1),
                      secondStream ? expectedSecond : expectedFirst);
        },
        [](StreamingAsrManager& manager) {
            // Checked right after a reset that voided the window in flight.
            const auto& eou = static_cast<StreamingEouAsrManager&>(manager);
            EXPECT_EQ(eou.bufferedSampleCount(), 0u);
            EXPECT_EQ(eou.processedChunks(), 0);
            EXPECT_TRUE(eou.tokenIds().empty());
        });
}

// Appending 4, 4 and 3 samples makes 11, past the bound of 10, so the oldest shift of 4 is dropped
// whole: 7 samples remain, with shift lengths 4 and 3.
TEST(EouReplayTail, KeepsWholeShiftsWithinItsBound) {
    EouReplayTail tail;
    tail.maxSamples = 10;
    tail.append(std::vector<float>{1, 2, 3, 4});
    tail.append(std::vector<float>{5, 6, 7, 8});
    tail.append(std::vector<float>{9, 10, 11});
    EXPECT_EQ(tail.samples, (std::vector<float>{5, 6, 7, 8, 9, 10, 11}));
    EXPECT_EQ(tail.shiftLengths, (std::vector<std::int64_t>{4, 3}));
    // These durations are the tolerances used by expectTimesNearTruth.
    EXPECT_EQ(geometry(StreamingChunkSize::ms160).frameDurationMs(), 40);
    EXPECT_EQ(geometry(StreamingChunkSize::ms320).frameDurationMs(), 80);
    EXPECT_EQ(geometry(StreamingChunkSize::ms1280).frameDurationMs(), 80);
}

}  // namespace
}  // namespace sonvex
