// Long audio through the batch recogniser end to end: ten minutes of tone
// speech from memory and from disk, pool sizes, the routes the driver
// takes, and seam-gap repair with an encoder that is deaf at window edges.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <mutex>

#include "Platform/System/PlatformError.hpp"
#include "SonvexAudio/BatchTranscription/AsrManager.hpp"
#include "SonvexAudio/BatchTranscription/ChunkProcessor.hpp"
#include "SonvexAudio/Core/Audio/ArrayAudioSampleSource.hpp"
#include "Tests/Support/HubNetwork/NetworkTestSupport.hpp"
#include "Tests/Support/ML/ModelFixtures.hpp"
#include "Tests/Support/Media/MediaFixtures.hpp"
#include "Tests/Support/Models/ModelFolders.hpp"
#include "Tests/Support/TransducerSets/ToneSets.hpp"

namespace sonvex {
namespace {

namespace fs = std::filesystem;
using korvane::tools::TransducerModelSet;
using testing::SpokenText;

constexpr double frameSeconds = 0.08;

ASRConfig configWith(const std::function<void(ASRConfig::Settings&)>& change) {
    ASRConfig::Settings settings;
    change(settings);
    return ASRConfig(settings);
}

// Model sets and ten-minute recordings, made once for the whole suite.
class LongAudioTranscription : public ::testing::Test {
protected:
    static void SetUpTestSuite() { scratch_ = new platform::ml::testing::ScratchFolder(); }
    static void TearDownTestSuite() {
        delete inMemory_;
        inMemory_ = nullptr;
        delete recordings_;
        delete models_;
        delete scratch_;
        recordings_ = nullptr;
        models_ = nullptr;
    }

    static const AsrModels& models(AsrModelVersion version,
                                   const fs::path& builtRoot = testing::builtTransducerRoot()) {
        if (!models_) models_ = new std::map<std::pair<AsrModelVersion, fs::path>, AsrModels>();
        const auto key = std::make_pair(version, builtRoot);
        auto found = models_->find(key);
        if (found == models_->end()) {
            const fs::path root = scratch_->path() / ("models-" + std::to_string(models_->size()));
            found = models_->emplace(key, testing::loadThroughHub(version, root, builtRoot)).first;
        }
        return found->second;
    }

    static const SpokenText& tenMinutes(AsrModelVersion version) {
        if (!recordings_) recordings_ = new std::map<AsrModelVersion, SpokenText>();
        auto found = recordings_->find(version);
        if (found == recordings_->end()) found = recordings_->emplace(version, testing::tenMinutesOf(version)).first;
        return found->second;
    }

    // The recording transcribed from memory with the default settings (once
    // per suite, shared between tests).
    static const ASRResult& fromMemory(AsrModelVersion version) {
        if (!inMemory_) inMemory_ = new std::map<AsrModelVersion, ASRResult>();
        auto found = inMemory_->find(version);
        if (found == inMemory_->end()) {
            AsrManager manager(ASRConfig(), models(version));
            TdtDecoderState state(manager.decoderLayerCount());
            found = inMemory_->emplace(version, manager.transcribe(tenMinutes(version).utterance.samples, state)).first;
        }
        return found->second;
    }

    static void expectSpoken(const ASRResult& result, const SpokenText& spoken) {
        EXPECT_EQ(result.text, spoken.text);
        EXPECT_DOUBLE_EQ(result.duration, spoken.utterance.seconds());
        ASSERT_TRUE(result.tokenTimings);
        ASSERT_EQ(result.tokenTimings->size(), spoken.tokenIds.size());
        for (std::size_t index = 0; index < spoken.tokenIds.size(); ++index) {
            const auto& timing = (*result.tokenTimings)[index];
            ASSERT_EQ(timing.tokenId, spoken.tokenIds[index]) << index;
            // The emission delay is one frame: start = (frame - 1) × 0.08.
            const double truth = static_cast<double>(spoken.utterance.truth[index].frame - 1) * frameSeconds;
            EXPECT_LE(std::abs(timing.startTime - truth), frameSeconds + 1e-9) << index;
        }
    }

    static inline platform::ml::testing::ScratchFolder* scratch_ = nullptr;
    static inline std::map<std::pair<AsrModelVersion, fs::path>, AsrModels>* models_ = nullptr;
    static inline std::map<AsrModelVersion, SpokenText>* recordings_ = nullptr;
    static inline std::map<AsrModelVersion, ASRResult>* inMemory_ = nullptr;
};

TEST_F(LongAudioTranscription, TenMinutesGiveTheSpokenTextWithTheirTimingsForEveryVersion) {
    testing::ScopedEnvironment delay("TDT_EMISSION_DELAY_FRAMES", std::nullopt);
    for (const AsrModelVersion version : {AsrModelVersion::v2, AsrModelVersion::v3, AsrModelVersion::tdtJa}) {
        SCOPED_TRACE(std::string(AsrModelVersions::caseName(version)));
        AsrManager manager(ASRConfig(), models(version));
        const SpokenText& spoken = tenMinutes(version);
        const ProgressStream progress = manager.transcriptionProgressStream();
        TdtDecoderState state(manager.decoderLayerCount());
        const ASRResult result = manager.transcribe(spoken.utterance.samples, state);
        expectSpoken(result, spoken);
        EXPECT_FALSE(state.lastToken) << "the long path leaves the caller's state alone";
        if (!inMemory_) inMemory_ = new std::map<AsrModelVersion, ASRResult>();
        inMemory_->emplace(version, result);
        // The stream ran from 0 up to 1 and was finished.
        std::vector<double> fractions;
        auto reader = progress;
        while (const auto fraction = reader.next()) fractions.push_back(*fraction);
        ASSERT_GE(fractions.size(), 3u);
        EXPECT_EQ(fractions.front(), 0.0);
        EXPECT_EQ(fractions.back(), 1.0);
        EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
    }
}

TEST_F(LongAudioTranscription, AWavFileOnDiskGivesTheSameResultAndLeavesNoTemporaryData) {
    testing::ScopedEnvironment delay("TDT_EMISSION_DELAY_FRAMES", std::nullopt);
    platform::ml::testing::ScratchFolder temporary;
    testing::ScopedEnvironment tmpdir("TMPDIR", temporary.path().string());
    const SpokenText& spoken = tenMinutes(AsrModelVersion::v3);
    const fs::path file = scratch_->path() / "ten-minutes.wav";
    // 32-bit float samples: read through a converted temporary file.
    korvane::test::writeWav(file, korvane::test::WavEncoding::float32, 16000, {spoken.utterance.samples});
    const auto leftovers = [&] {
        return std::distance(fs::directory_iterator(temporary.path()), fs::directory_iterator());
    };

    AsrManager manager(ASRConfig(), models(AsrModelVersion::v3));
    TdtDecoderState state(2);
    const ASRResult fromDisk = manager.transcribe(file, state);
    expectSpoken(fromDisk, spoken);
    const ASRResult& memory = fromMemory(AsrModelVersion::v3);
    EXPECT_EQ(fromDisk.text, memory.text);
    EXPECT_EQ(fromDisk.tokenTimings, memory.tokenTimings);
    EXPECT_EQ(fromDisk.confidence, memory.confidence);
    EXPECT_EQ(leftovers(), 0);

    // A cancelled transcription fails with the cancellation and also
    // removes its temporary data.
    std::stop_source stop;
    stop.request_stop();
    EXPECT_THROW((void)manager.transcribeDiskBacked(file, state, std::nullopt, stop.get_token()),
                 platform::CancellationError);
    EXPECT_EQ(leftovers(), 0);
}

TEST_F(LongAudioTranscription, PoolSizesOneAndFourGiveTheSameResult) {
    // The first 100 s of the v2 recording (seven windows).
    const SpokenText& spoken = tenMinutes(AsrModelVersion::v2);
    const std::vector<float> samples(spoken.utterance.samples.begin(), spoken.utterance.samples.begin() + 1600000);
    std::vector<ASRResult> results;
    for (const int size : {1, 4, 0}) {
        AsrManager manager(configWith([&](auto& settings) { settings.parallelChunkConcurrency = size; }),
                           models(AsrModelVersion::v2));
        TdtDecoderState state(2);
        results.push_back(manager.transcribe(samples, state));
    }
    EXPECT_FALSE(results[0].text.empty());
    for (const ASRResult& other : {results[1], results[2]}) {
        EXPECT_EQ(other.text, results[0].text);
        EXPECT_EQ(other.tokenTimings, results[0].tokenTimings);
        EXPECT_EQ(other.confidence, results[0].confidence);
    }
}

TEST_F(LongAudioTranscription, OneWindowNoAudioAndTheWholeDuration) {
    AsrManager manager(ASRConfig(), models(AsrModelVersion::v3));
    // No samples: no window, empty text.
    const ChunkProcessor nothing(std::make_shared<ArrayAudioSampleSource>(std::vector<float>{}));
    const ASRResult empty = nothing.process(manager, std::chrono::steady_clock::now(), {}, std::nullopt, {});
    EXPECT_EQ(empty.text, "");
    EXPECT_FLOAT_EQ(empty.confidence, 0.1f);
    EXPECT_EQ(empty.duration, 0.0);

    // Six seconds of speech and eight of silence: one window, the trimmed
    // end before the silence, the duration all fourteen seconds.
    korvane::tone::ToneSpeechOptions options;
    options.wordPause = 0.2;
    options.totalSamples = 14 * 16000;
    const auto spoken = testing::speak(AsrModelVersion::v3, testing::tonePieces(AsrModelVersion::v3, 14), options);
    const ChunkProcessor one(std::make_shared<ArrayAudioSampleSource>(spoken.utterance.samples));
    ASSERT_LT(one.trimmedSpeechEnd(), 8 * 16000);
    const ASRResult result = one.process(manager, std::chrono::steady_clock::now(), {}, std::nullopt, {});
    EXPECT_EQ(result.text, spoken.text);
    EXPECT_DOUBLE_EQ(result.duration, 14.0);
}

// A window given a warm-up prefix reads that much less after its start: the
// pool's next start keeps its margin of six frames before that earlier end.
TEST_F(LongAudioTranscription, TheStartAfterAWarmUpWindowKeepsItsMarginBeforeThatWindowsEnd) {
    AsrManager manager(ASRConfig(), models(AsrModelVersion::v3));
    // A steady tone for 50 s with a two-frame gap at 13.2 s: a pause to cut
    // at (speech follows, so the window there reads a warm-up prefix), too
    // short for the encoder ladder's cut.
    constexpr std::int64_t frame = ChunkProcessor::frameSamples;
    std::vector<float> samples(50 * 16000);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.3f * std::sin(0.05f * static_cast<float>(i));
    std::fill(samples.begin() + 165 * frame, samples.begin() + 167 * frame, 0.0f);
    ChunkProcessor processor(std::make_shared<ArrayAudioSampleSource>(samples));
    processor.noMelWarmupPrefixFrames = 25;
    std::mutex mutex;
    std::map<int, std::pair<std::int64_t, std::int64_t>> frames;
    manager.setWindowHandler([&](const AsrManager::WindowProgress& window) {
        std::lock_guard lock(mutex);
        frames[window.index] = {std::llround(window.startSeconds / frameSeconds),
                                std::llround(window.endSeconds / frameSeconds)};
    });
    processor.process(manager, std::chrono::steady_clock::now(), {}, std::nullopt, {});
    manager.setWindowHandler(nullptr);
    ASSERT_GE(frames.size(), 3u);
    // Window 1 starts in the gap (frame 166) after 25 frames of warm-up and
    // ends 162 frames on; window 2 has no warm-up.
    EXPECT_EQ(frames[1], std::make_pair(std::int64_t{141}, std::int64_t{328}));
    EXPECT_EQ(frames[2].first, 322);
}

TEST_F(LongAudioTranscription, TheLastWordBeforeCleanSilenceIsKept) {
    testing::ScopedEnvironment delay("TDT_EMISSION_DELAY_FRAMES", std::nullopt);
    // Speech that ends in digital silence right after its last word: the
    // trimmed speech end falls on the last burst's end, so the last window
    // stops where that token's duration does and only its tail flush can
    // emit it. From one window up to four (the last one reaching back).
    for (const AsrModelVersion version : {AsrModelVersion::v3, AsrModelVersion::tdtJa}) {
        for (const std::size_t tokens : {std::size_t{10}, std::size_t{20}, std::size_t{40}, std::size_t{80}}) {
            korvane::tone::ToneSpeechOptions options;
            options.wordPause = 0.4;
            const SpokenText spoken = testing::speak(version, testing::tonePieces(version, tokens), options);
            SCOPED_TRACE(std::string(AsrModelVersions::caseName(version)) + ", " +
                         std::to_string(spoken.utterance.samples.size()) + " samples");
            const ChunkProcessor processor(std::make_shared<ArrayAudioSampleSource>(spoken.utterance.samples));
            ASSERT_EQ(processor.trimmedSpeechEnd(),
                      spoken.utterance.truth.back().startSample + korvane::tone::ToneSynthesiser::burstSamples);
            // The window pool, and for v3 also the dual-decode run.
            for (const bool dualDecode : {false, true}) {
                if (dualDecode && version != AsrModelVersion::v3) continue;
                SCOPED_TRACE(dualDecode ? "dual decode" : "window pool");
                AsrManager manager(configWith([&](auto& settings) { settings.dualDecodeArbitration = dualDecode; }),
                                   models(version));
                TdtDecoderState state(manager.decoderLayerCount());
                expectSpoken(manager.transcribe(spoken.utterance.samples, state), spoken);
            }
        }
    }
}

TEST_F(LongAudioTranscription, ReadErrorsAndCancellationEndTheCall) {
    struct Failing : AudioSampleSource {
        std::int64_t sampleCount() const override { return 600000; }
        void copySamples(float*, std::int64_t, std::int64_t) const override { throw std::runtime_error("disk gone"); }
    };
    AsrManager manager(ASRConfig(), models(AsrModelVersion::v2));
    const ChunkProcessor failing(std::make_shared<Failing>());
    EXPECT_THROW((void)failing.process(manager, std::chrono::steady_clock::now(), {}, std::nullopt, {}),
                 std::runtime_error);
    const ChunkProcessor v3Failing(std::make_shared<Failing>());
    AsrManager v3(ASRConfig(), models(AsrModelVersion::v3));
    EXPECT_THROW((void)v3Failing.process(v3, std::chrono::steady_clock::now(), {}, std::nullopt, {}),
                 std::runtime_error);

    std::stop_source stop;
    stop.request_stop();
    const ChunkProcessor silent(std::make_shared<ArrayAudioSampleSource>(std::vector<float>(600000, 0.0f)));
    EXPECT_THROW((void)silent.process(manager, std::chrono::steady_clock::now(), {}, std::nullopt, stop.get_token()),
                 platform::CancellationError);
}

TEST_F(LongAudioTranscription, DualDecodeRunsOnlyForTheV3FamilyWithoutMelContext) {
    korvane::tone::ToneSpeechOptions options;
    options.wordPause = 0.4;
    options.totalSamples = 24 * 16000;
    const auto spoken = testing::speak(AsrModelVersion::v3, testing::tonePieces(AsrModelVersion::v3, 40), options);
    struct Case {
        const char* name;
        AsrModelVersion version;
        std::optional<bool> melContext;
        bool probes;
    };
    const Case cases[] = {
        {"v3", AsrModelVersion::v3, std::nullopt, true},
        {"v3 with mel context", AsrModelVersion::v3, true, false},
        {"v2", AsrModelVersion::v2, std::nullopt, false},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        const auto& set = models(each.version);
        const auto sample =
            each.version == AsrModelVersion::v2
                ? testing::speak(AsrModelVersion::v2, testing::tonePieces(AsrModelVersion::v2, 40), options)
                : spoken;
        AsrManager manager(configWith([&](auto& settings) {
                               settings.dualDecodeArbitration = true;
                               settings.melChunkContext = each.melContext;
                           }),
                           set);
        testing::LogCapture log;
        TdtDecoderState state(2);
        const ASRResult result = manager.transcribe(sample.utterance.samples, state);
        EXPECT_EQ(result.text, sample.text);
        const auto lines = log.messages("ChunkProcessor");
        const bool probed = std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
            return line.starts_with("[dual-decode probe]");
        });
        EXPECT_EQ(probed, each.probes);
    }
}

TEST_F(LongAudioTranscription, AFailingWindowFailsTheTranscriptionAndItsProgressStream) {
    // The failing-on-marker set fails every decode of a window that hears
    // its marker token, spoken once about half-way.
    const fs::path variants = fs::path(KORVANE_TRANSDUCER_VARIANTS_ROOT) /
                              TransducerModelSet::variantName(TransducerModelSet::Variant::failingOnMarker);
    const auto& set = models(AsrModelVersion::v3, variants);
    const auto& vocabulary = TransducerModelSet::toneVocabulary(TransducerModelSet::Version::v3);
    const std::string marker = vocabulary.tokenOfSlot(TransducerModelSet::markerSlot)->piece;
    std::vector<std::string> pieces;
    for (const auto& piece : testing::tonePieces(AsrModelVersion::v3, 60)) {
        if (piece != marker) pieces.push_back(piece);
    }
    pieces.insert(pieces.begin() + 35, marker);
    korvane::tone::ToneSpeechOptions options;
    options.wordPause = 0.4;
    options.totalSamples = 35 * 16000;
    const auto spoken = testing::speak(AsrModelVersion::v3, pieces, options);

    for (const bool dualDecode : {false, true}) {
        SCOPED_TRACE(dualDecode ? "dual decode" : "window pool");
        AsrManager manager(configWith([&](auto& settings) { settings.dualDecodeArbitration = dualDecode; }), set);
        ProgressStream progress = manager.transcriptionProgressStream();
        TdtDecoderState state(2);
        std::string error;
        try {
            (void)manager.transcribe(spoken.utterance.samples, state);
        } catch (const std::exception& failure) {
            error = failure.what();
        }
        ASSERT_FALSE(error.empty()) << "the transcription succeeded";
        try {
            while (progress.next()) {}
            ADD_FAILURE() << "the stream finished normally";
        } catch (const std::exception& failure) {
            EXPECT_EQ(failure.what(), error);
        }
    }
}

// --- Seam-gap repair with an edge-deaf encoder ---------------------------------
//
// The v2 grid puts the seam of a 25 s recording's two windows at frames 160
// to 186. The edge-deaf set (deaf 20 frames from either end of what it is
// told is valid) hears window 0 up to frame 166 and window 1 from frame 180
// on, so a phrase at frames 167 to 178 is lost at the seam. The repair cuts
// 5 s excerpts (the ladder's first function); the one that starts at the
// hole hears it, as the phrase follows the last word by the margin.

struct SeamRecording {
    std::vector<float> samples;
    SpokenText whole;
};

// `pieces` spoken without leading or trailing silence, placed at `frame`.
void place(SeamRecording& recording, const std::vector<std::string>& pieces, std::int64_t frame, double wordPause) {
    korvane::tone::ToneSpeechOptions options;
    options.leadingSilence = 0;
    options.trailingSilence = 0;
    options.wordPause = wordPause;
    const SpokenText part = testing::speak(AsrModelVersion::v2, pieces, options);
    const std::int64_t offset = frame * ChunkProcessor::frameSamples;
    for (std::size_t i = 0; i < part.utterance.samples.size(); ++i)
        recording.samples[static_cast<std::size_t>(offset) + i] += part.utterance.samples[i];
    for (auto token : part.utterance.truth) {
        token.frame += frame;
        recording.whole.utterance.truth.push_back(token);
    }
    recording.whole.tokenIds.insert(recording.whole.tokenIds.end(), part.tokenIds.begin(), part.tokenIds.end());
    recording.whole.text += (recording.whole.text.empty() ? "" : " ") + part.text;
}

TEST(SeamGapRepairEndToEnd, AWordLostAtASeamIsRecoveredFromTheHole) {
    platform::ml::testing::ScratchFolder scratch;
    const fs::path variants = fs::path(KORVANE_TRANSDUCER_VARIANTS_ROOT) /
                              TransducerModelSet::variantName(TransducerModelSet::Variant::edgeDeafEncoder);
    const AsrModels models = testing::loadThroughHub(AsrModelVersion::v2, scratch.path(), variants);

    SeamRecording recording;
    recording.samples.assign(400000, 0.0f);
    const auto words = testing::tonePieces(AsrModelVersion::v2, 24);
    place(recording, {words.begin(), words.begin() + 12}, 57, 0.4);
    place(recording, {words.begin() + 12, words.begin() + 16}, 167, 0.0);
    place(recording, {words.begin() + 16, words.end()}, 190, 0.4);
    recording.whole.utterance.samples = recording.samples;
    const auto& truth = recording.whole.utterance.truth;
    ASSERT_EQ(truth[11].frame + 2 + TransducerModelSet::edgeDeafFrames, truth[12].frame);
    ASSERT_LT(truth[15].frame + 2, 180);
    ASSERT_LT(truth.back().frame + 2, 293);

    std::string withoutPhrase;
    {
        AsrManager manager(configWith([](auto& settings) { settings.seamGapRepair = false; }), models);
        TdtDecoderState state(2);
        withoutPhrase = manager.transcribe(recording.samples, state).text;
    }
    const auto& text = recording.whole.text;
    const std::string phrase = " of to in it";
    ASSERT_NE(text.find(phrase), std::string::npos);
    EXPECT_EQ(withoutPhrase, std::string(text).erase(text.find(phrase), phrase.size()));

    testing::LogCapture log;
    AsrManager manager(ASRConfig(), models);
    TdtDecoderState state(2);
    const ASRResult repaired = manager.transcribe(recording.samples, state);
    EXPECT_EQ(repaired.text, text);
    const auto lines = log.messages("ChunkProcessor");
    const auto recovered = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.starts_with("Seam-gap repair: recovered 4 tokens in ");
    });
    ASSERT_NE(recovered, lines.end());
    // From the end of the last word before the hole to the frame of the
    // first word after it, as decoded (within a frame of the truth).
    const std::int64_t gapStart = truth[11].frame + 2;
    ASSERT_TRUE(repaired.tokenTimings);
    const auto gapEnd = static_cast<std::int64_t>(std::lround((*repaired.tokenTimings)[16].startTime / frameSeconds)) +
                        AsrManager::emissionDelayFrames();
    EXPECT_LE(std::abs(gapEnd - truth[16].frame), 1);
    char expected[96];
    std::snprintf(expected, sizeof expected, "Seam-gap repair: recovered 4 tokens in %.2fs\u2013%.2fs gap",
                  static_cast<double>(gapStart) * frameSeconds, static_cast<double>(gapEnd) * frameSeconds);
    EXPECT_EQ(*recovered, expected);
}

}  // namespace
}  // namespace sonvex
