// Whole recordings and speaker enrollment through the streaming Sortformer
// diarizer: the whole-input run equals streaming, progress, which speakers a
// run keeps, and what an enrollment names and leaves in the speaker cache.

#include "SonvexAudio/NeuralDiarization/SortformerDiarizer.hpp"
#include "SonvexAudio/NeuralDiarization/SortformerError.hpp"
#include "SonvexAudio/NeuralDiarization/SortformerFeatureLoader.hpp"
#include "SortformerTestSupport.hpp"
#include "Tests/Support/Media/MediaFixtures.hpp"
#include "Tests/Support/Models/ModelFolders.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <tuple>
#include <vector>

namespace sonvex {
namespace {

using sortformer_test::conversation;
using sortformer_test::recording;
using sortformer_test::turnsBySlot;

// Width of one pre-encoder frame; the FIFO in the state is stored frame after frame, so value k of
// frame f sits at f * D + k.
constexpr std::int64_t D = SortformerConfig::preEncoderDims;
// Log channel that logged() searches; enrollment messages are checked against it word for word.
const std::string pipeline = "SortformerDiarizerPipeline";

// Loaded once, on first use, and shared by every diarizer these tests build, so the bundle is read
// from disk a single time.
const SortformerModels& builtModels() {
    static const SortformerModels models = sortformer_test::loadBuilt();
    return models;
}

// Each call gives a fresh diarizer with its own state and timeline over the shared models; the
// config is taken by value so a test can pass an edited preset.
std::unique_ptr<SortformerDiarizer> loadedDiarizer(SortformerConfig config = SortformerConfig::defaultPreset()) {
    auto diarizer = std::make_unique<SortformerDiarizer>(std::move(config));
    diarizer->initialize(builtModels());
    return diarizer;
}

// One low-voice turn covering the whole length, used both for enrollment and as plain speech.
std::vector<float> lowVoice(double seconds) { return recording(seconds, {{0.0, seconds, true, false}}); }

// First speaker, in slot order, whose name matches; null when none does.
std::shared_ptr<DiarizerSpeaker> speakerNamed(DiarizerTimeline& timeline, const std::string& name) {
    for (const auto& [slot, speaker] : timeline.speakers()) {
        if (speaker->name() == name) return speaker;
    }
    return nullptr;
}

// True only if some message on the pipeline channel equals the text exactly.
bool logged(const testing::LogCapture& log, const std::string& message) {
    const auto messages = log.messages(pipeline);
    return std::find(messages.begin(), messages.end(), message) != messages.end();
}

// 40 s is 640000 samples, 4001 mel frames at 160 samples each, and 4001 / 8 rounded up is the 501
// output frames asserted at the end.
TEST(SortformerWholeInput, EqualsStreamingTheSameAudio) {
    const auto audio = recording(40.0, conversation());
    const auto whole = loadedDiarizer();
    auto& timeline = whole->processComplete(audio);
    // processComplete hands back the diarizer's own timeline, not a separate one.
    EXPECT_EQ(&timeline, &whole->timeline());
    sortformer_test::expectTurns(timeline, conversation());
    // Finalizing is the default, so nothing is left tentative.
    EXPECT_EQ(timeline.numTentativeFrames(), 0);

    const auto streamed = loadedDiarizer();
    // Fixed seed: pieces of 1 to 12000 samples that are the same on every run, so chunk edges fall
    // at arbitrary sample positions and must still not change the result.
    std::mt19937 rng(11);
    std::uniform_int_distribution<std::size_t> piece(1, 12000);
    for (std::size_t at = 0; at < audio.size();) {
        // The last piece is clamped to what remains.
        const auto count = std::min(piece(rng), audio.size() - at);
        streamed->process(std::span<const float>(audio).subspan(at, count));
        at += count;
    }
    // Without this the tail that never filled a chunk would be missing and the frame counts would
    // differ.
    streamed->finalizeSession();
    EXPECT_EQ(timeline.finalizedPredictions(), streamed->timeline().finalizedPredictions());
    EXPECT_EQ(turnsBySlot(timeline), turnsBySlot(streamed->timeline()));
    EXPECT_EQ(whole->numFramesProcessed(), streamed->numFramesProcessed());
    EXPECT_EQ(whole->numFramesProcessed(), 501);
}

TEST(SortformerWholeInput, AFileGivesWhatItsSamplesGive) {
    const auto audio = recording(12.0, {{1.0, 5.0, true, false}, {6.0, 11.0, false, true}});
    korvane::test::TemporaryDirectory folder;
    // Written as 32-bit float at 16 kHz so the file decodes back to the samples it was made from.
    korvane::test::writeWav(folder / "turns.wav", korvane::test::WavEncoding::float32, 16000, {audio});
    const auto fromFile = loadedDiarizer();
    fromFile->processComplete(folder / "turns.wav");
    const auto fromSamples = loadedDiarizer();
    fromSamples->processComplete(audio);
    EXPECT_EQ(fromFile->timeline().finalizedPredictions(), fromSamples->timeline().finalizedPredictions());
    // Both voices got a slot.
    ASSERT_EQ(turnsBySlot(fromFile->timeline()).size(), 2u);
}

TEST(SortformerWholeInput, WithoutFinalizingTheLastTurnStaysOpen) {
    // The recording ends inside a turn of the low voice, on the end of a
    // whole output frame (800 mel frames).
    auto audio = recording(8.0, {{1.0, 3.0, false, true}, {4.0, 8.0, true, false}});
    // 127840 samples are 799 hops of 160, so 800 mel frames, exactly 100 output frames of 8.
    audio.resize(127840);
    const auto open = loadedDiarizer();
    // The fourth argument turns finalizing off, so the turn running to the end stays tentative.
    open->processComplete(audio, std::nullopt, std::nullopt, false);
    const auto closed = loadedDiarizer();
    closed->processComplete(audio);
    const auto low = open->timeline().speakers().at(0);
    EXPECT_EQ(low->finalizedSegmentCount(), 0);
    EXPECT_EQ(low->tentativeSegmentCount(), 1);
    EXPECT_EQ(closed->timeline().speakers().at(0)->finalizedSegmentCount(), 1);
    EXPECT_EQ(closed->timeline().speakers().at(0)->tentativeSegmentCount(), 0);
    // Finalizing changes only how segments are closed, not how many frames were run.
    EXPECT_EQ(open->numFramesProcessed(), closed->numFramesProcessed());
}

TEST(SortformerWholeInput, ReportsProgressPerChunk) {
    const auto diarizer = loadedDiarizer();
    // 10 s of silence: 160000 / 160 + 1 = 1001 mel frames; at 48 per chunk that is 20 full chunks
    // and a 21st of 41.
    const SortformerFeatureLoader loader(SortformerConfig::defaultPreset(), std::vector<float>(160000, 0.0f));
    EXPECT_EQ(loader.featLength(), 1001);
    EXPECT_EQ(loader.numChunks(), 21);

    std::vector<std::tuple<std::int64_t, std::int64_t, std::int64_t>> calls;
    // Arguments are samples covered so far, total samples and chunks done.
    const auto record = [&](std::int64_t done, std::int64_t total, std::int64_t chunks) {
        calls.emplace_back(done, total, chunks);
    };
    diarizer->processComplete(lowVoice(10.0), std::nullopt, std::nullopt, true, record);
    ASSERT_EQ(calls.size(), 21u);
    for (std::size_t i = 0; i < 20; ++i) {
        const auto n = static_cast<std::int64_t>(i) + 1;
        // Chunk n reports n * 48 mel frames * 160 samples, e.g. 3 * 7680 = 23040.
        EXPECT_EQ(calls[i], std::make_tuple(n * 7680, 160000, n));
    }
    // The short last chunk is reported as the full total, not as 21 * 7680 = 161280.
    EXPECT_EQ(calls.back(), std::make_tuple(160000, 160000, 21));
    EXPECT_EQ(diarizer->numFramesProcessed(), 126);

    calls.clear();
    // An empty input makes no progress calls and leaves an empty timeline: the 126 frames of the
    // previous run are gone.
    auto& timeline = diarizer->processComplete(std::vector<float>{}, std::nullopt, std::nullopt, true, record);
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(timeline.numFrames(), 0);
    EXPECT_FALSE(timeline.hasSegments());
    EXPECT_EQ(diarizer->numFramesProcessed(), 0);
}

TEST(SortformerWholeInput, DebugModePrintsOneSummary) {
    auto config = SortformerConfig::defaultPreset();
    config.debugMode = true;
    const auto diarizer = loadedDiarizer(config);
    ::testing::internal::CaptureStdout();
    // Exactly one line and nothing per chunk; 504 probabilities are the 126 frames times 4.
    diarizer->processComplete(lowVoice(10.0));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "[DEBUG] Phase 2 complete: diarizerChunks=21, totalProbs=504, totalFrames=126\n");
}

// Rows of the rule for keeping an enrolled speaker: with the third argument absent, Ann survives
// only if nothing was streamed between enrolling and the whole-input run; true or false overrides
// that.
TEST(SortformerWholeInput, KeepsEnrolledSpeakersByTheRule) {
    const auto speech = recording(4.0, {{1.0, 3.0, true, false}});
    struct Row {
        const char* what;
        bool streamFirst;
        std::optional<bool> keep;
        bool kept;
    };
    const std::vector<Row> rows = {
        {"absent right after enrolling", false, std::nullopt, true},
        {"absent after streaming", true, std::nullopt, false},
        {"true after streaming", true, true, true},
        {"false right after enrolling", false, false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const auto diarizer = loadedDiarizer();
        const auto ann = diarizer->enrollSpeaker(lowVoice(3.0), std::nullopt, "Ann");
        ASSERT_NE(ann, nullptr);
        // Streaming the speech first is what makes the absent case drop Ann.
        if (row.streamFirst) diarizer->process(speech);
        auto& timeline = diarizer->processComplete(speech, std::nullopt, row.keep);
        EXPECT_EQ(speakerNamed(timeline, "Ann") != nullptr, row.kept);
        // Whichever way the rule goes, the run itself still produces segments.
        ASSERT_TRUE(timeline.hasSegments());
    }
}

TEST(SortformerWholeInput, AConfigurationWithoutACoreIsRefusedBeforeAnyWork) {
    auto config = SortformerConfig::defaultPreset();
    config.chunkLen = 0;  // assigned, so not clamped
    try {
        // The loader validates in its constructor; reaching ADD_FAILURE means nothing was thrown.
        SortformerFeatureLoader(config, lowVoice(1.0));
        ADD_FAILURE() << "cut";
    } catch (const SortformerError& error) {
        EXPECT_EQ(error.kind(), SortformerError::Kind::configurationError);
        EXPECT_STREQ(error.what(), "Configuration error: chunkLen must be at least 1 (got 0)");
    }
    // The diarizer is not even built: its buffers are sized from the lengths.
    try {
        // Same kind and same message as the loader's.
        SortformerDiarizer diarizer(config);
        ADD_FAILURE() << "built";
    } catch (const SortformerError& error) {
        EXPECT_EQ(error.kind(), SortformerError::Kind::configurationError);
        EXPECT_STREQ(error.what(), "Configuration error: chunkLen must be at least 1 (got 0)");
    }
}

TEST(SortformerWholeInput, ARunWithoutModelsOrWithAnUnreadableFileChangesNothing) {
    // Default-constructed and never initialized, so processComplete throws notInitialized instead
    // of running.
    SortformerDiarizer bare;
    try {
        bare.processComplete(lowVoice(1.0));
        ADD_FAILURE() << "ran";
    } catch (const SortformerError& error) {
        EXPECT_EQ(error.kind(), SortformerError::Kind::notInitialized);
    }
    const auto diarizer = loadedDiarizer();
    diarizer->process(lowVoice(4.0));
    const auto frames = diarizer->numFramesProcessed();
    platform::ml::testing::ScratchFolder scratch;
    // A path that does not exist throws; the counts below show the 4 s already streamed were left
    // as they were.
    EXPECT_ANY_THROW(diarizer->processComplete(scratch / "missing.wav"));
    EXPECT_EQ(diarizer->numFramesProcessed(), frames);
    EXPECT_EQ(diarizer->timeline().numFinalizedFrames(), frames);
}

TEST(SortformerEnrollment, NamesTheSlotOfTheVoiceAndKeepsItInTheCache) {
    testing::LogCapture log;
    const auto diarizer = loadedDiarizer();
    // 3 s = 48000 samples; enrolling counts no frames and adds nothing to the timeline, yet the
    // slot holding the voice gets the name.
    const auto ann = diarizer->enrollSpeaker(lowVoice(3.0), std::nullopt, "Ann");
    ASSERT_NE(ann, nullptr);
    EXPECT_EQ(ann->index(), 0);
    EXPECT_EQ(ann->name(), "Ann");
    EXPECT_EQ(diarizer->numFramesProcessed(), 0);
    EXPECT_EQ(diarizer->timeline().numFrames(), 0);
    EXPECT_TRUE(diarizer->isAvailable());
    // Five chunks had their right context: 30 low-voice frames in the FIFO.
    const auto state = diarizer->state();
    // 5 chunks of 6 output frames; the log line below pins the split at 0 cached and 30 in the
    // FIFO.
    EXPECT_EQ(state.spkcacheLength + state.fifoLength, 30);
    for (std::int64_t f = 2; f < state.fifoLength; ++f) {
        EXPECT_GT(state.fifo[static_cast<std::size_t>(f * D)], state.fifo[static_cast<std::size_t>(f * D + 1)]);
    }
    EXPECT_TRUE(logged(log, "Enrolled speaker named 'Ann' with 48000 samples (3.0s), spkcache=0, fifo=30"));

    // A whole-input run and a streamed run both file the low turns under Ann.
    diarizer->processComplete(recording(40.0, conversation()));
    // With keep absent and nothing streamed since enrolling, Ann stays the slot-0 speaker and
    // takes the low turns.
    EXPECT_EQ(diarizer->timeline().speakers().at(0), ann);
    sortformer_test::expectTurns(diarizer->timeline(), conversation());

    const auto streamed = loadedDiarizer();
    // The streamed path, process then finalizeSession, must give the same outcome.
    const auto bo = streamed->enrollSpeaker(lowVoice(3.0), std::nullopt, "Bo");
    ASSERT_NE(bo, nullptr);
    streamed->process(recording(40.0, conversation()));
    streamed->finalizeSession();
    EXPECT_EQ(streamed->timeline().speakers().at(0), bo);
    EXPECT_EQ(bo->name(), "Bo");
    sortformer_test::expectTurns(streamed->timeline(), conversation());
}

TEST(SortformerEnrollment, AStreamAfterAFinalizedSessionCanBeFinalizedAgain) {
    const auto diarizer = loadedDiarizer();
    diarizer->process(lowVoice(3.0));
    diarizer->finalizeSession();
    // Enrolling is allowed after a finalized session and opens the stream again.
    ASSERT_NE(diarizer->enrollSpeaker(lowVoice(3.0), std::nullopt, "Ann"), nullptr);
    diarizer->process(lowVoice(3.0));
    // The tail of the new stream is delivered, not dropped.
    EXPECT_TRUE(diarizer->finalizeSession().has_value());
    // 3 s = 48000 samples, 301 mel frames, 38 output frames: only the second stream is counted,
    // the first session's frames are not added.
    EXPECT_EQ(diarizer->numFramesProcessed(), 38);
    EXPECT_EQ(diarizer->timeline().numFinalizedFrames(), 38);
}

TEST(SortformerEnrollment, RefusesTooLittleAudioAndSilence) {
    testing::LogCapture log;
    const auto diarizer = loadedDiarizer();
    // Empty audio fails on speech, not on length.
    EXPECT_EQ(diarizer->enrollSpeaker(std::vector<float>{}, std::nullopt, "Ann"), nullptr);
    EXPECT_TRUE(logged(log, "Failed to enroll speaker named 'Ann' because no speech detected"));

    // 0.5 s is under the 1.04 s minimum quoted in the log.
    EXPECT_EQ(diarizer->enrollSpeaker(lowVoice(0.5), std::nullopt, "Ann"), nullptr);
    EXPECT_TRUE(logged(log,
                       "Failed to enroll speaker named 'Ann': not enough audio was provided. Please provide at least "
                       "1.04 seconds of speech."));
    // Failed attempts leave the FIFO empty and create no speaker.
    EXPECT_EQ(diarizer->state().fifoLength, 0);
    EXPECT_TRUE(diarizer->timeline().speakers().empty());

    // 3 s of zeros is long enough to run, so both the run's line with fifo=30 and the failure line
    // are logged, but no slot hears speech and nothing is returned.
    EXPECT_EQ(diarizer->enrollSpeaker(std::vector<float>(48000, 0.0f), std::nullopt, std::nullopt), nullptr);
    EXPECT_TRUE(logged(log, "Failed to enroll speaker (no name) because no speech detected"));
    EXPECT_TRUE(logged(log, "Enrolled speaker (no name) with 48000 samples (3.0s), spkcache=0, fifo=30"));
    EXPECT_TRUE(diarizer->timeline().speakers().empty());
    EXPECT_EQ(diarizer->numFramesProcessed(), 0);
    // The stream is open again afterwards.
    EXPECT_TRUE(diarizer->process(lowVoice(3.0)).has_value());
}

TEST(SortformerEnrollment, ANamedSlotIsRenamedOnlyWhenAsked) {
    testing::LogCapture log;
    const auto diarizer = loadedDiarizer();
    const auto ann = diarizer->enrollSpeaker(lowVoice(3.0), std::nullopt, "Ann");
    ASSERT_NE(ann, nullptr);
    // Mostly the low voice, then the high one: the pass also fills slot 1.
    const auto mixed = recording(4.0, {{0.0, 2.8, true, false}, {2.8, 4.0, false, true}});
    // Fourth argument false: the voice matches slot 0, which already carries Ann, so the
    // enrollment is refused and Ann keeps the name.
    EXPECT_EQ(diarizer->enrollSpeaker(mixed, std::nullopt, "Bo", false), nullptr);
    EXPECT_TRUE(logged(log,
                       "Failed to enroll speaker named 'Bo': diarizer matched existing speaker 'Ann' at index 0 and "
                       "overwritingAssignedSpeakerName=false"));
    EXPECT_EQ(ann->name(), "Ann");
    const auto speakers = diarizer->timeline().speakers();
    // Slot 1, filled by the pass, is still not added to the timeline.
    ASSERT_EQ(speakers.size(), 1u);
    EXPECT_EQ(speakers.at(0), ann);

    // With overwriting allowed the slot-0 speaker comes back under the new name, and the count
    // stays at one.
    const auto renamed = diarizer->enrollSpeaker(mixed, std::nullopt, "Bo", true);
    ASSERT_NE(renamed, nullptr);
    EXPECT_EQ(renamed->index(), 0);
    EXPECT_EQ(renamed->name(), "Bo");
    EXPECT_TRUE(logged(log, "Newly-enrolled speaker named 'Bo' will overwrite the old one named Ann at index 0"));
    EXPECT_EQ(diarizer->timeline().speakers().size(), 1u);
}

TEST(SortformerEnrollment, EqualTotalsGoToTheLowestSlot) {
    // The high voice first, then the low one for as long: 12 frames each.
    const auto audio = recording(3.52, {{0.4, 1.36, false, true}, {1.36, 2.32, true, false}});
    const auto diarizer = loadedDiarizer();
    const auto speaker = diarizer->enrollSpeaker(audio, std::nullopt, "Ann");
    ASSERT_NE(speaker, nullptr);
    // A tie between slots resolves to the lower index.
    EXPECT_EQ(speaker->index(), 0);
}

}  // namespace
}  // namespace sonvex
