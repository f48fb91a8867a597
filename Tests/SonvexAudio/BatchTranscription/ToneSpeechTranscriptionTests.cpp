// Tone speech through the batch recogniser end to end: every tone set
// fetched through the hub transcribes what the synthesiser spoke, from
// arrays, PCM buffers of another rate and channel count, and files; the
// variant sets show the empty-decode recovery and the encoder ladder at work.
#include "SonvexAudio/BatchTranscription/AsrManager.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <span>

#include "Platform/Media/PCMBuffer.hpp"
#include "SonvexAudio/Core/Audio/AudioConverter.hpp"
#include "SonvexAudio/Core/Results/ASRError.hpp"
#include "Tests/Support/HubNetwork/NetworkTestSupport.hpp"
#include "Tests/Support/ML/ModelFixtures.hpp"
#include "Tests/Support/Media/MediaFixtures.hpp"
#include "Tests/Support/Models/ModelFolders.hpp"
#include "Tests/Support/TransducerSets/ToneSets.hpp"

namespace sonvex {
namespace {

namespace fs = std::filesystem;
using korvane::tone::ToneAlphabet;
using korvane::tone::ToneSpeechOptions;
using korvane::tools::TransducerModelSet;
using testing::loadThroughHub;
using testing::LogCapture;
using testing::speak;
using testing::tonePieces;

// Seconds per encoder frame, used to turn truth frames into the expected token times.
constexpr double frameSeconds = 0.08;

// Each variant model set lives in a folder named after the variant, under the compile-time
// variants root.
fs::path variantRoot(TransducerModelSet::Variant variant) {
    return fs::path(KORVANE_TRANSDUCER_VARIANTS_ROOT) / TransducerModelSet::variantName(variant);
}

// The text the version writes for spoken slots, each read as `shift` slots on.
std::string textOfSlots(AsrModelVersion version, const std::vector<korvane::tone::SpokenToken>& truth, int shift) {
    const auto& vocabulary = TransducerModelSet::toneVocabulary(testing::toneSetOf(version));
    std::vector<std::string> pieces;
    for (const auto& token : truth)
        pieces.push_back(vocabulary.tokenOfSlot((token.slot + shift) % ToneAlphabet::slotCount)->piece);
    return speak(version, pieces).text;
}

// Only messages logged under the "ASR" category count.
std::vector<std::string> asrMessages(const LogCapture& log) { return log.messages("ASR"); }

TEST(ToneSpeechTranscription, EverySetWritesTheSpokenTextWithItsTimings) {
    // Runs with TDT_EMISSION_DELAY_FRAMES unset for this scope, so the expected timings come from
    // the truth frames alone.
    testing::ScopedEnvironment delay("TDT_EMISSION_DELAY_FRAMES", std::nullopt);
    platform::ml::testing::ScratchFolder scratch;
    for (const auto& each : testing::toneSetCases()) {
        SCOPED_TRACE(std::string(AsrModelVersions::caseName(each.version)));
        AsrManager manager(ASRConfig(), loadThroughHub(each.version, scratch.path()));
        ToneSpeechOptions options;
        options.wordPause = 0.16;
        options.startOffset = 300;  // off the frame grid
        const auto spoken = speak(each.version, tonePieces(each.version, 40), options);
        // Keeps the utterance within 240000 samples, the same size that window inputs elsewhere in
        // this file are padded to.
        ASSERT_LE(spoken.utterance.samples.size(), 240000u);

        TdtDecoderState state(manager.decoderLayerCount());
        const ASRResult result = manager.transcribe(spoken.utterance.samples, state);
        EXPECT_EQ(result.text, spoken.text);
        EXPECT_DOUBLE_EQ(result.duration, spoken.utterance.seconds());
        ASSERT_TRUE(result.tokenTimings);
        ASSERT_EQ(result.tokenTimings->size(), spoken.tokenIds.size());
        float sum = 0;
        for (std::size_t index = 0; index < spoken.tokenIds.size(); ++index) {
            const auto& timing = (*result.tokenTimings)[index];
            const auto& truth = spoken.utterance.truth[index];
            EXPECT_EQ(timing.tokenId, spoken.tokenIds[index]);
            // A token heard at truth frame f starts at (f - 1) * 0.08 s: frame 26 gives 2.0 s. The
            // end adds the token's frame count times 0.08.
            EXPECT_NEAR(timing.startTime, static_cast<double>(truth.frame - 1) * frameSeconds, 1e-9) << index;
            EXPECT_NEAR(timing.endTime, timing.startTime + static_cast<double>(truth.frames) * frameSeconds, 1e-9);
            EXPECT_GT(timing.confidence, 0.5f);
            sum += timing.confidence;
        }
        // The result's confidence is the mean token confidence clamped to [0.1, 1]; for example, a
        // mean of 0.9 stays 0.9.
        EXPECT_FLOAT_EQ(result.confidence, std::clamp(sum / static_cast<float>(spoken.tokenIds.size()), 0.1f, 1.0f));
        // The state keeps the last emitted token after the call.
        EXPECT_EQ(state.lastToken, spoken.tokenIds.back());
    }
}

// Audio that ends with the last burst: the decoder hears the last token in
// its frame, but its duration reaches the end, so only the tail flush emits
// it; it keeps the frame it was heard at.
TEST(ToneSpeechTranscription, ALastTokenThatEndsTheAudioKeepsItsFrame) {
    testing::ScopedEnvironment delay("TDT_EMISSION_DELAY_FRAMES", std::nullopt);
    platform::ml::testing::ScratchFolder scratch;
    for (const auto& each : testing::toneSetCases()) {
        SCOPED_TRACE(std::string(AsrModelVersions::caseName(each.version)));
        AsrManager manager(ASRConfig(), loadThroughHub(each.version, scratch.path()));
        ToneSpeechOptions options;
        // No trailing silence, so the audio ends with the last token's burst.
        options.trailingSilence = 0;
        const auto spoken = speak(each.version, tonePieces(each.version, 7), options);
        TdtDecoderState state(manager.decoderLayerCount());
        const ASRResult result = manager.transcribe(spoken.utterance.samples, state);
        ASSERT_TRUE(result.tokenTimings);
        ASSERT_EQ(result.tokenTimings->size(), spoken.tokenIds.size());
        for (std::size_t index = 0; index < spoken.tokenIds.size(); ++index) {
            EXPECT_EQ((*result.tokenTimings)[index].tokenId, spoken.tokenIds[index]);
            EXPECT_NEAR((*result.tokenTimings)[index].startTime,
                        static_cast<double>(spoken.utterance.truth[index].frame - 1) * frameSeconds, 1e-9)
                << index;
        }
    }
}

TEST(ToneSpeechTranscription, BuffersAndFilesOfOtherFormatsGiveTheSameText) {
    platform::ml::testing::ScratchFolder scratch;
    AsrManager manager(ASRConfig(), loadThroughHub(AsrModelVersion::v3, scratch.path()));
    ToneSpeechOptions options;
    options.wordPause = 0.24;
    const auto spoken = speak(AsrModelVersion::v3, tonePieces(AsrModelVersion::v3, 24), options);
    const auto& samples = spoken.utterance.samples;
    // The reference transcription from the raw 16 kHz array; the other formats are compared with
    // it, not with the truth.
    TdtDecoderState arrayState(2);
    const ASRResult reference = manager.transcribe(samples, arrayState);
    ASSERT_EQ(reference.text, spoken.text);

    // Other formats must give the same text and the same token count, with each start within one
    // frame (0.08 s plus rounding) of the reference.
    const auto close = [&reference](const ASRResult& other) {
        EXPECT_EQ(other.text, reference.text);
        ASSERT_TRUE(other.tokenTimings);
        ASSERT_EQ(other.tokenTimings->size(), reference.tokenTimings->size());
        for (std::size_t index = 0; index < other.tokenTimings->size(); ++index) {
            EXPECT_NEAR((*other.tokenTimings)[index].startTime, (*reference.tokenTimings)[index].startTime,
                        frameSeconds + 1e-9);
        }
    };

    // 48 kHz stereo, both channels the same speech.
    const auto at48k = AudioConverter::forSampleRate(48000).resample(samples, 16000);
    // Two channels at 48 kHz. The frame length is set to the full sample count so both copied
    // channels are used.
    platform::PCMBuffer stereo(2, at48k.size(), 48000);
    stereo.setFrameLength(at48k.size());
    std::copy(at48k.begin(), at48k.end(), stereo.channel(0));
    std::copy(at48k.begin(), at48k.end(), stereo.channel(1));
    TdtDecoderState bufferState(2);
    close(manager.transcribe(stereo, bufferState));

    // A 44.1 kHz WAV file, read whole (below the streaming threshold).
    const auto at44k = AudioConverter::forSampleRate(44100).resample(samples, 16000);
    const fs::path wav = scratch / "speech.wav";
    // The 44.1 kHz file is written as float32 in a single channel.
    korvane::test::writeWav(wav, korvane::test::WavEncoding::float32, 44100, {at44k});
    TdtDecoderState fileState(2);
    close(manager.transcribe(wav, fileState));

    // Unreadable files fail with the reader's error.
    EXPECT_ANY_THROW(manager.transcribe(scratch / "missing.wav", fileState));
}

// The file overload reads a file whole up to the streaming threshold and
// hands a longer one to the disk-backed path, which leaves the caller's state
// alone and deletes its temporary data however it ends.
TEST(ToneSpeechTranscription, FilesFollowTheStreamingThreshold) {
    platform::ml::testing::ScratchFolder scratch;
    platform::ml::testing::ScratchFolder temporary;
    // TMPDIR points at a scratch folder so the test can check that the disk-backed path left no
    // temporary data.
    testing::ScopedEnvironment temporaryDirectory("TMPDIR", temporary.path().string());
    const AsrModels models = loadThroughHub(AsrModelVersion::v3, scratch.path());
    const auto spoken = speak(AsrModelVersion::v3, tonePieces(AsrModelVersion::v3, 6));
    const auto count = static_cast<std::int64_t>(spoken.utterance.samples.size());
    // Float samples: the disk-backed path converts them into a temporary file.
    const fs::path wav = scratch / "speech.wav";
    korvane::test::writeWav(wav, korvane::test::WavEncoding::float32, 16000, {spoken.utterance.samples});

    // With the threshold equal to the sample count, the file is read whole: it takes the ordinary
    // path and updates the caller's state.
    AsrManager atThreshold(ASRConfig({.streamingThreshold = count}), models);
    TdtDecoderState whole(2);
    EXPECT_EQ(atThreshold.transcribe(wav, whole).text, spoken.text);
    EXPECT_EQ(whole.lastToken, spoken.tokenIds.back());

    // One sample below the count sends the same file down the disk-backed path.
    AsrManager belowIt(ASRConfig({.streamingThreshold = count - 1}), models);
    TdtDecoderState untouched(2);
    try {
        belowIt.transcribe(wav, untouched);
    } catch (const ASRError&) {
        // The long-audio path's outcome is not this test's concern.
    }
    // The disk-backed path must leave the caller's state without a last token, whether or not it
    // threw.
    EXPECT_FALSE(untouched.lastToken);
    EXPECT_TRUE(fs::is_empty(temporary.path()));

    // With streaming disabled, the file is read whole even though it is longer than the threshold.
    AsrManager streamingOff(ASRConfig({.streamingEnabled = false, .streamingThreshold = count - 1}), models);
    TdtDecoderState read(2);
    EXPECT_EQ(streamingOff.transcribe(wav, read).text, spoken.text);

    // Too short for the disk-backed path: refused, temporary data gone.
    const fs::path tiny = scratch / "tiny.wav";
    // A 4799-sample file sent straight to `transcribeDiskBacked` is refused as invalid audio data.
    korvane::test::writeWav(tiny, korvane::test::WavEncoding::float32, 16000, {std::vector<float>(4799, 0.1f)});
    TdtDecoderState state(2);
    try {
        belowIt.transcribeDiskBacked(tiny, state);
        ADD_FAILURE() << "no failure";
    } catch (const ASRError& error) {
        EXPECT_EQ(error.kind(), ASRError::Kind::invalidAudioData);
    }
    EXPECT_TRUE(fs::is_empty(temporary.path()));
}

// A NaN, an infinity or a sample past the SDK's range is no sound: audio
// holding one is refused at every entry, before any model runs, instead of
// being heard as tokens (a sample of 1e20 made the front end's squares
// overflow and the recogniser hear words that were never said).
TEST(ToneSpeechTranscription, AudioNoRecogniserMayHearIsRefusedAtEveryEntry) {
    platform::ml::testing::ScratchFolder scratch;
    platform::ml::testing::ScratchFolder temporary;
    // TMPDIR is redirected so the disk-backed refusal can be checked for leftover temporary files.
    testing::ScopedEnvironment temporaryDirectory("TMPDIR", temporary.path().string());
    const AsrModels models = loadThroughHub(AsrModelVersion::v3, scratch.path());
    AsrManager manager(ASRConfig(), models);
    ToneSpeechOptions options;
    options.wordPause = 0.16;
    const auto spoken = speak(AsrModelVersion::v3, tonePieces(AsrModelVersion::v3, 12), options);
    const auto middle = spoken.utterance.samples.size() / 2;
    // Each call must throw `ASRError` of kind `invalidAudioData` with exactly this message;
    // returning normally records a failure.
    const auto refused = [](const auto& call) {
        try {
            call();
            ADD_FAILURE() << "no failure";
        } catch (const ASRError& error) {
            EXPECT_EQ(error.kind(), ASRError::Kind::invalidAudioData);
            EXPECT_STREQ(error.what(),
                         "Invalid audio data provided. Audio contains non-finite or out-of-range samples.");
        }
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();

    struct Case {
        const char* name;
        std::vector<float> samples;
    };
    // One clip of 4800 NaN samples, then five copies of the speech, each with a single NaN, +inf,
    // -inf, 1e20 or -1e16 sample at its middle.
    std::vector<Case> cases = {{"all NaN", std::vector<float>(4800, nan)}};
    for (const float bad : {nan, inf, -inf, 1e20f, -1e16f}) {
        auto samples = spoken.utterance.samples;
        samples[middle] = bad;
        cases.push_back({"one inside speech", samples});
    }
    // Zero-padded to 300000 samples with +inf as the very last sample, so the bad value sits at
    // the end of audio longer than one window.
    auto longAudio = spoken.utterance.samples;
    longAudio.resize(300000, 0.0f);
    longAudio.back() = inf;
    cases.push_back({"last sample of long audio", longAudio});
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        TdtDecoderState state(2);
        refused([&] { manager.transcribe(each.samples, state); });
        // No last token in the state shows the refusal came before any decode.
        EXPECT_FALSE(state.lastToken) << "no model ran";
        // `transcribeWindow` is only tried on inputs of at most 240000 samples, so the
        // 300000-sample case skips it.
        if (each.samples.size() <= 240000) {
            refused(
                [&] { manager.transcribeWindow(each.samples, state, {}, std::nullopt, 0, true, std::nullopt, 0, 0); });
            EXPECT_FALSE(state.lastToken);
        }
    }

    // From disk, read whole and window by window.
    const fs::path wav = scratch / "speech.wav";
    korvane::test::writeWav(wav, korvane::test::WavEncoding::float32, 16000, {longAudio});
    TdtDecoderState state(2);
    refused([&] { manager.transcribe(wav, state); });
    // A 240000 threshold is below the file's 300000 samples, so this manager takes the
    // window-by-window path.
    AsrManager streaming(ASRConfig({.streamingThreshold = 240000}), models);
    refused([&] { streaming.transcribe(wav, state); });
    refused([&] { streaming.transcribeDiskBacked(wav, state); });
    EXPECT_TRUE(fs::is_empty(temporary.path()));

    // The same speech without the bad sample is heard.
    EXPECT_EQ(manager.transcribe(spoken.utterance.samples, state).text, spoken.text);
}

TEST(ToneSpeechTranscription, EmptySpeechWindowIsRecoveredUnderAFullLength) {
    platform::ml::testing::ScratchFolder scratch;
    const auto gated = variantRoot(TransducerModelSet::Variant::lengthGatedEncoder);
    // The length-gated encoder variant hears nothing at a short reported length, so the first
    // decode of 3 s of speech comes back empty.
    AsrManager manager(ASRConfig(), loadThroughHub(AsrModelVersion::v3, scratch.path(), gated));
    ToneSpeechOptions threeSeconds;
    threeSeconds.totalSamples = 48000;
    const auto spoken = speak(AsrModelVersion::v3, tonePieces(AsrModelVersion::v3, 10), threeSeconds);

    LogCapture log;
    TdtDecoderState state(2);
    // The initial cell state is copied so the test can show it changed after the retry.
    const auto firstCell = state.cellState;
    const ASRResult result = manager.transcribe(spoken.utterance.samples, state);
    EXPECT_EQ(result.text, spoken.text);
    // Exactly one message, naming the speech length, the policy used and the recovered token
    // count.
    EXPECT_EQ(asrMessages(log), (std::vector<std::string>{"Empty decode of 3.0 s of speech recovered "
                                                          "with the encoderFull length policy "
                                                          "(#909): 10 tokens"}));
    // The state is the retry's.
    EXPECT_EQ(state.lastToken, spoken.tokenIds.back());
    EXPECT_NE(state.cellState, firstCell);

    // No retry for silence, nor for less than 2 s of speech.
    TdtDecoderState silent(2);
    // 3 s of silence decodes empty and logs nothing.
    EXPECT_EQ(manager.transcribe(std::vector<float>(48000, 0.0f), silent).text, "");
    ToneSpeechOptions shortOptions;
    // 30000 samples is the under-2-s case: its empty decode is kept, at the 0.1 confidence floor.
    shortOptions.totalSamples = 30000;
    const auto brief = speak(AsrModelVersion::v3, tonePieces(AsrModelVersion::v3, 5), shortOptions);
    TdtDecoderState briefState(2);
    const ASRResult empty = manager.transcribe(brief.utterance.samples, briefState);
    EXPECT_EQ(empty.text, "");
    EXPECT_EQ(empty.confidence, 0.1f);
    // Still only the one message from the first transcription.
    EXPECT_EQ(asrMessages(log).size(), 1u);
}

// Tokens decoded before the acceptance bound count as a decode: a window
// whose tokens were all suppressed runs once, like the plain window decode.
TEST(ToneSpeechTranscription, AWindowWhoseTokensWereAllSuppressedIsNotRetried) {
    platform::ml::testing::ScratchFolder scratch;
    AsrManager manager(ASRConfig(), loadThroughHub(AsrModelVersion::v3, scratch.path()));
    ToneSpeechOptions threeSeconds;
    threeSeconds.totalSamples = 48000;
    const auto spoken = speak(AsrModelVersion::v3, tonePieces(AsrModelVersion::v3, 10), threeSeconds);
    // The 3 s of speech is zero-padded to a 240000-sample window.
    std::vector<float> window = spoken.utterance.samples;
    window.resize(240000, 0.0f);

    TdtDecodeCounts once, recovered;
    TdtDecodeOptions options;
    options.isLastChunk = true;
    // The suppressed tokens are expected to equal every spoken id, so this bound leaves none of
    // them in the accepted sequence.
    options.acceptanceBound = 1000;
    options.counts = &once;
    TdtDecoderState plain(2);
    // The plain window decode counts its calls into `once`, as the baseline.
    manager.decodeWindow(window, 48640, std::nullopt, {}, plain, options);
    options.counts = &recovered;
    TdtDecoderState state(2);
    LogCapture log;
    const auto result = manager.decodeWindowWithRecovery(window, 48640, std::nullopt, state, options);
    EXPECT_TRUE(result.hypothesis.ySequence.empty());
    EXPECT_EQ(result.hypothesis.suppressedTokens, spoken.tokenIds);
    EXPECT_GT(once.jointCalls, 0);
    // Equal joint and prediction call counts show that the recovery call decoded exactly once.
    EXPECT_EQ(recovered.jointCalls, once.jointCalls);
    EXPECT_EQ(recovered.predictionCalls, once.predictionCalls);
    EXPECT_TRUE(asrMessages(log).empty());
}

TEST(ToneSpeechTranscription, VersionsOutsideTheV3FamilyNeverRetry) {
    platform::ml::testing::ScratchFolder scratch;
    const auto gated = variantRoot(TransducerModelSet::Variant::lengthGatedEncoder);
    // These two versions are loaded from the gated variant but are outside the v3 family, so the
    // empty decode is returned as it is.
    for (const auto version : {AsrModelVersion::v2, AsrModelVersion::tdtJa}) {
        SCOPED_TRACE(std::string(AsrModelVersions::caseName(version)));
        AsrManager manager(ASRConfig(), loadThroughHub(version, scratch.path(), gated));
        ToneSpeechOptions threeSeconds;
        threeSeconds.totalSamples = 48000;
        const auto spoken = speak(version, tonePieces(version, 10), threeSeconds);
        LogCapture log;
        TdtDecoderState state(2);
        const ASRResult result = manager.transcribe(spoken.utterance.samples, state);
        EXPECT_EQ(result.text, "");
        EXPECT_EQ(result.confidence, 0.1f);
        EXPECT_TRUE(asrMessages(log).empty());
        // The same window reported at full length is heard: the set is only deaf to
        // short lengths.
        TdtDecoderState full(2);
        std::vector<float> window = spoken.utterance.samples;
        // Padded to 240000 samples to form one window for `decodeWindow`.
        window.resize(240000, 0.0f);
        const auto heard =
            manager.decodeWindow(window, 48640, std::nullopt, LengthPolicy{LengthPolicy::encoderFull}, full, {});
        EXPECT_EQ(heard.hypothesis.ySequence, spoken.tokenIds);
    }
}

TEST(ToneSpeechTranscription, TheShortestCoveringLadderFunctionRuns) {
    platform::ml::testing::ScratchFolder scratch;
    AsrManager manager(ASRConfig(), loadThroughHub(AsrModelVersion::v3, scratch.path(),
                                                   variantRoot(TransducerModelSet::Variant::markedRung)));
    // The marked-rung variant offers 5, 10 and 15 s encoder functions; the 10 s one is marked so
    // that running it shifts the text.
    ASSERT_EQ(manager.encoderLadderSeconds(), (std::vector<double>{5, 10, 15}));
    struct Case {
        std::int64_t samples;
        int shift;  // 1 where the marked 10 s function ran
    };
    // Clips of 3, 6, 10 and 12 s. The 6 s and 10 s clips are covered first by the 10 s rung and
    // expect text read one slot on; 3 s takes 5 s and 12 s takes 15 s, with no shift.
    for (const Case each : {Case{48000, 0}, Case{96000, 1}, Case{160000, 1}, Case{192000, 0}}) {
        SCOPED_TRACE(each.samples);
        ToneSpeechOptions options;
        options.totalSamples = each.samples;
        // One piece per 5000 samples: 9, 19, 32 and 38 pieces.
        const auto spoken =
            speak(AsrModelVersion::v3, tonePieces(AsrModelVersion::v3, static_cast<std::size_t>(each.samples / 5000)),
                  options);
        TdtDecoderState state(2);
        EXPECT_EQ(manager.transcribe(spoken.utterance.samples, state).text,
                  textOfSlots(AsrModelVersion::v3, spoken.utterance.truth, each.shift));
    }
}

TEST(ToneSpeechTranscription, WithoutMelLengthTheFullEncoderRuns) {
    platform::ml::testing::ScratchFolder scratch;
    // Kept in its own folder so the project's own set, loaded below, does not share it.
    const AsrModels variant = loadThroughHub(AsrModelVersion::v3, scratch.path() / "variant",
                                             variantRoot(TransducerModelSet::Variant::withoutMelLength));
    ToneSpeechOptions sixSeconds;
    sixSeconds.totalSamples = 96000;
    // 6 s of speech: without mel length, the encoder must still yield the plain text.
    const auto spoken = speak(AsrModelVersion::v3, tonePieces(AsrModelVersion::v3, 20), sixSeconds);
    {
        AsrManager manager(ASRConfig(), variant);
        TdtDecoderState state(2);
        // Unmarked: not the 10 s function a 6 s window would otherwise take.
        EXPECT_EQ(manager.transcribe(spoken.utterance.samples, state).text, spoken.text);
    }
    // The project's own encoder declares "mel_length": nothing can serve it.
    AsrModels mixed = loadThroughHub(AsrModelVersion::v3, scratch.path() / "own");
    // Pairs the variant's preprocessor with the project's own encoder, whose required input the
    // preprocessor does not supply.
    mixed.preprocessor = variant.preprocessor;
    AsrManager manager(ASRConfig(), mixed);
    TdtDecoderState state(2);
    try {
        manager.transcribe(spoken.utterance.samples, state);
        ADD_FAILURE() << "no failure";
    } catch (const std::exception& error) {
        // The failure message lists the missing input, the available inputs and the fallback
        // inputs.
        EXPECT_STREQ(error.what(),
                     "ASR processing failed: Missing required encoder input: "
                     "mel_length. Available inputs: mel, "
                     "fallback inputs: audio_length, audio_signal");
    }
}

}  // namespace
}  // namespace sonvex
