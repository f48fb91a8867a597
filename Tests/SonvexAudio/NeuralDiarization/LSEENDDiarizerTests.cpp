/*
 * Tests LSEENDDiarizer on small test models at both step sizes. They cover the model's geometry,
 * whole-recording versus streamed results, warm-up frames after reset, feature snapshot rollback,
 * use without a model, speaker enrolment, and recovery from failed or cancelled runs. Most checks
 * run two diarizers fed differently and compare their finalized predictions and per-slot turns,
 * because equal output is what shows that no chunk was lost or repeated. The traits specialisation
 * at the end plugs the diarizer into the shared DiarizerContract suite, so it must also pass those
 * generic checks.
 */
#include "LSEENDTestSupport.hpp"
#include "SonvexAudio/NeuralDiarization/LSEENDDiarizer.hpp"
#include "SonvexAudio/NeuralDiarization/LSEENDError.hpp"
#include "Tests/Support/ML/ModelFixtures.hpp"
#include "Tests/Support/StreamingDiarization/DiarizerContract.hpp"
#include "Tools/LSEENDModels/LSEENDModelSet.hpp"

#include "Platform/ML/MLModelError.hpp"
#include "Platform/ML/MLPredictionFault.hpp"
#include "Platform/System/PlatformError.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <stop_token>
#include <vector>

namespace {

using namespace sonvex;
using Step = ModelNames::LSEEND::StepSize;
using lseend_test::conversation;
using lseend_test::recording;

// Audio of the given length in which the voice selected by `true` speaks from the first sample to
// the last.
std::vector<float> lowVoice(double seconds) { return recording(seconds, {{true, 0.0, seconds}}); }

// Slot → [start, end) seconds of its finalized segments.
std::map<std::int64_t, std::vector<std::pair<double, double>>> turnsBySlot(DiarizerTimeline& timeline) {
    // An ordered map, so `==` between two results holds only when the same slots carry the same
    // segment lists in the same order.
    std::map<std::int64_t, std::vector<std::pair<double, double>>> result;
    // A slot with no finalized segment never gets a key, because `result[slot]` is only touched
    // inside the inner loop.
    for (const auto& [slot, speaker] : timeline.speakers()) {
        for (const auto& segment : speaker->finalizedSegments()) {
            result[slot].push_back({segment.startTime(), segment.endTime()});
        }
    }
    return result;
}

// Parameterised on the model's step size; the suite is instantiated below for 100 ms and 500 ms.
class LSEENDDiarizerStepTest : public ::testing::TestWithParam<Step> {};

TEST_P(LSEENDDiarizerStepTest, FindsBothVoicesOfAConversation) {
    LSEENDDiarizer diarizer(lseend_test::model(GetParam()));
    EXPECT_EQ(diarizer.numSpeakers(), 4);
    EXPECT_EQ(diarizer.targetSampleRate(), 16000);
    // The frame duration is stored as the float 0.1f, so the expected rate is 1 / double(0.1f)
    // (about 9.99999985) rather than exactly 10.
    EXPECT_DOUBLE_EQ(*diarizer.modelFrameHz(), 1.0 / static_cast<double>(0.1f));
    auto& timeline = diarizer.processComplete(recording(30.0, conversation()));
    lseend_test::expectTurns(timeline, conversation());
    // The timeline's length may differ from the 30 s of audio by up to half a second.
    EXPECT_NEAR(timeline.duration(), 30.0, 0.5);
}

TEST_P(LSEENDDiarizerStepTest, StreamingEqualsTheWholeRecording) {
    const auto model = lseend_test::model(GetParam());
    const auto audio = recording(12.0, {{true, 1.0, 4.0}, {false, 5.0, 8.5}, {true, 9.0, 11.0}});
    LSEENDDiarizer whole(model);
    whole.processComplete(audio);

    // A fixed seed makes the random piece sizes repeatable; SCOPED_TRACE prints it if a check
    // fails.
    constexpr std::uint32_t seed = 33;
    std::mt19937 rng(seed);
    // Pieces of 1 to 7000 samples, up to about 0.44 s at 16 kHz, so chunk boundaries fall at
    // arbitrary points inside a piece.
    std::uniform_int_distribution<std::size_t> piece(1, 7000);
    // Processing after only about 40 % of the pieces leaves audio from several additions buffered
    // before it is run.
    std::bernoulli_distribution processNow(0.4);
    LSEENDDiarizer streamed(model);
    for (std::size_t at = 0; at < audio.size();) {
        // Clamps the last piece to what is left of the recording.
        const auto count = std::min(piece(rng), audio.size() - at);
        streamed.addAudio(std::span<const float>(audio).subspan(at, count));
        at += count;
        if (processNow(rng)) streamed.process();
    }
    // Closes the stream so its tail is run, as processComplete does for the whole diarizer.
    streamed.finalizeSession();
    SCOPED_TRACE("seed " + std::to_string(seed));
    EXPECT_EQ(streamed.timeline().finalizedPredictions(), whole.timeline().finalizedPredictions());
    EXPECT_EQ(turnsBySlot(streamed.timeline()), turnsBySlot(whole.timeline()));
}

INSTANTIATE_TEST_SUITE_P(Steps, LSEENDDiarizerStepTest, ::testing::Values(Step::step100ms, Step::step500ms));

TEST(LSEENDDiarizer, WarmupFramesAfterReset) {
    struct Case {
        Step step;
        std::int64_t chunk;
    };
    // The 100 ms model runs 1 mel-frame group per chunk and the 500 ms model runs 5.
    for (const auto& c : {Case{Step::step100ms, 1}, Case{Step::step500ms, 5}}) {
        LSEENDDiarizer diarizer(lseend_test::model(c.step));
        // The second round checks that reset brings the warm-up back, not just the counters.
        for (int round = 0; round < 2; ++round) {
            // 3 s makes 290 mel frames ready: 29 chunks of 1, or 5 of 5.
            diarizer.addAudio(lowVoice(3.0));
            // 29 / 1 = 29 chunks; 29 / 5 = 5 chunks (25 frames), and the remaining 4 frames wait
            // for a sixth.
            const auto chunks = 29 / c.chunk;
            std::int64_t dropped = 0;
            for (std::int64_t k = 0; k < chunks; ++k) {
                // Counts how many of the stream's first 2 frames fall in chunk k. With a chunk of
                // 1, k = 0 and k = 1 each drop 1, so 29 − 2 = 27 frames. With a chunk of 5, k = 0
                // drops min(5, 2) = 2, so 25 − 2 = 23 frames.
                dropped += std::max<std::int64_t>(0, std::min(c.chunk, 2 - k * c.chunk));
            }
            diarizer.process();
            EXPECT_EQ(diarizer.numFramesProcessed(), chunks * c.chunk - dropped) << c.chunk;
            diarizer.reset();
            EXPECT_EQ(diarizer.numFramesProcessed(), 0);
        }
    }
}

TEST(LSEENDDiarizer, SnapshotRollbackReplaysTheSameProbabilities) {
    const auto model = lseend_test::model(Step::step100ms);
    LSEENDFeatureProvider provider(model->metadata());
    provider.enqueueAudio(recording(2.0, {{true, 0.5, 2.0}}));
    while (auto* input = provider.emitNextChunk()) model->predict(*input);
    // The recurrent state travels in the provider's input and predict updates it in place, so
    // equal replays also show that rollback restores that state.
    const auto snapshot = provider.takeSnapshot();
    const auto run = [&] {
        std::vector<float> probabilities;
        provider.enqueueAudio(recording(2.0, {{false, 0.0, 1.5}}));
        while (auto* input = provider.emitNextChunk()) {
            const auto rows = model->predict(*input);
            probabilities.insert(probabilities.end(), rows.begin(), rows.end());
        }
        return probabilities;
    };
    const auto first = run();
    provider.rollback(snapshot);
    const auto second = run();
    // Guards against the equality below passing on two empty vectors.
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(second, first);
}

TEST(LSEENDDiarizer, WithoutAModel) {
    LSEENDDiarizer diarizer;
    EXPECT_FALSE(diarizer.isAvailable());
    EXPECT_FALSE(diarizer.numSpeakers().has_value());
    // An empty buffer is accepted even without a model; ten samples are refused a few lines below.
    EXPECT_NO_THROW(diarizer.addAudio(std::vector<float>{}));
    try {
        diarizer.process();
        FAIL() << "ran without a model";
    } catch (const LSEENDError& error) {
        EXPECT_EQ(error.kind(), LSEENDError::Kind::notInitialized);
    }
    EXPECT_THROW(diarizer.addAudio(std::vector<float>(10)), LSEENDError);

    LSEENDDiarizer loaded(lseend_test::model(Step::step100ms));
    loaded.process(lowVoice(2.0));
    const auto frames = loaded.timeline().numFrames();
    // Releases the model, so the diarizer stops reporting itself available and loses its sample
    // rate, while the timeline already built stays as it was.
    loaded.cleanup();
    EXPECT_FALSE(loaded.isAvailable());
    EXPECT_FALSE(loaded.targetSampleRate().has_value());
    EXPECT_EQ(loaded.timeline().numFrames(), frames);  // left in place
}

TEST(LSEENDDiarizer, EnrolmentNamesTheVoicesSlot) {
    const auto model = lseend_test::model(Step::step100ms);
    LSEENDDiarizer diarizer(model);
    // Enrolling on a fresh diarizer puts the voice in slot 0 under the given name. The enrolment
    // audio itself leaves no frames, predictions or segments in the timeline.
    const auto ann = diarizer.enrollSpeaker(lowVoice(3.0), std::nullopt, "Ann");
    ASSERT_NE(ann, nullptr);
    EXPECT_EQ(ann->index(), 0);
    EXPECT_EQ(ann->name(), "Ann");
    EXPECT_EQ(diarizer.timeline().numFrames(), 0);
    EXPECT_TRUE(diarizer.timeline().finalizedPredictions().empty());
    EXPECT_FALSE(diarizer.timeline().hasSegments());

    // Refused: the same voice under a second name. The diarizer must then
    // behave exactly like a twin that made only the first enrolment.
    LSEENDDiarizer twin(model);
    ASSERT_NE(twin.enrollSpeaker(lowVoice(3.0), std::nullopt, "Ann"), nullptr);
    // The same voice a second time under another name is refused with nullptr.
    EXPECT_EQ(diarizer.enrollSpeaker(lowVoice(3.0), std::nullopt, "Bo", false), nullptr);
    const auto audio = recording(8.0, {{false, 1.0, 3.0}, {true, 4.0, 6.5}});
    diarizer.process(audio);
    twin.process(audio);
    diarizer.finalizeSession();
    twin.finalizeSession();
    // The refused enrolment must leave no trace: same predictions and turns as the twin, and the
    // very same speaker object in slot 0.
    EXPECT_EQ(diarizer.timeline().finalizedPredictions(), twin.timeline().finalizedPredictions());
    EXPECT_EQ(turnsBySlot(diarizer.timeline()), turnsBySlot(twin.timeline()));
    EXPECT_EQ(diarizer.timeline().speakers().at(0), ann);

    // A later whole recording without a keep flag drops Ann only once
    // segments exist.
    LSEENDDiarizer fresh(model);
    const auto named = fresh.enrollSpeaker(lowVoice(3.0), std::nullopt, "Ann");
    ASSERT_NE(named, nullptr);
    // After a whole recording, slot 0 still holds the enrolled object under its name, and that
    // object now carries segments of its own.
    fresh.processComplete(audio);
    EXPECT_EQ(fresh.timeline().speakers().at(0), named);
    EXPECT_EQ(named->name(), "Ann");
    EXPECT_TRUE(named->hasSegments());
}

TEST(LSEENDDiarizer, AFailingChunkIsNotLost) {
    platform::ml::testing::ScratchFolder folder;
    // One failed prediction: the next pass runs that chunk and goes on, and
    // the stream reads as if nothing had failed (a lost chunk would leave it
    // a frame short, a repeated one a frame long and shifted).
    const auto once = folder / "once.mlmodelc";
    // A default model bundle; the fault below makes one of its predictions fail.
    korvane::tools::LSEENDModelSet::writeModel(once, {});
    const auto model = std::make_shared<LSEENDModel>(once, platform::ml::MLComputeUnits::cpuOnly);
    const auto audio = recording(2.0, {{true, 0.3, 1.5}});
    LSEENDDiarizer clean(model);
    clean.addAudio(audio);
    clean.process();
    // The clean run must get past the chunk that fails below, or the comparison would prove
    // nothing.
    ASSERT_GT(clean.numFramesProcessed(), 8);
    LSEENDDiarizer faulted(model);
    faulted.addAudio(audio);
    {
        // Arms a single failure for this bundle while the object lives. The count of 3 below
        // traces it to chunk 5: chunks 0 to 4 give 5 frames, less the 2 warm-up frames.
        const platform::ml::MLPredictionFault fault("once.mlmodelc", 5);
        EXPECT_THROW(faulted.process(), platform::ml::MLModelError);
        EXPECT_TRUE(fault.fired());
    }
    EXPECT_EQ(faulted.numFramesProcessed(), 3);
    faulted.process();
    // The second pass reruns the failed chunk once and carries on, reaching exactly the clean
    // run's frame count and predictions.
    EXPECT_EQ(faulted.numFramesProcessed(), clean.numFramesProcessed());
    EXPECT_EQ(faulted.timeline().finalizedPredictions(), clean.timeline().finalizedPredictions());
    EXPECT_EQ(faulted.timeline().tentativePredictions(), clean.timeline().tentativePredictions());

    const auto bundle = folder / "failing.mlmodelc";
    // A chunk size of 1 with a failing chunk of 5; unlike the one-shot fault above, this model
    // fails every time it reaches that chunk.
    korvane::tools::LSEENDModelSet::writeModel(bundle, {1, std::nullopt, false, 5});
    LSEENDDiarizer diarizer(std::make_shared<LSEENDModel>(bundle, platform::ml::MLComputeUnits::cpuOnly));
    // 1 s gives 100 mel frames; the last waits for its right context, leaving 9 chunks.
    diarizer.addAudio(lowVoice(1.0));  // 9 chunks ready; chunk 5 fails
    EXPECT_THROW(diarizer.process(), platform::ml::MLModelError);
    // Chunks 0-4 reached the timeline (2 warm-up frames dropped).
    EXPECT_EQ(diarizer.numFramesProcessed(), 3);
    // The failing chunk waits at the head of the queue and fails again.
    EXPECT_THROW(diarizer.process(), platform::ml::MLModelError);
    EXPECT_EQ(diarizer.numFramesProcessed(), 3);
}

// A run stopped part-way goes on from where it stopped: no chunk is run
// twice or lost, and closing the stream again adds no second silence.
TEST(LSEENDDiarizer, AStoppedRunLosesNothingAndRepeatsNothing) {
    const auto model = lseend_test::model(Step::step100ms);
    const auto audio = recording(6.0, {{true, 1.0, 4.0}});
    LSEENDDiarizer whole(model);
    whole.processComplete(audio);
    ASSERT_GT(whole.numFramesProcessed(), 10);

    LSEENDDiarizer midway(model);
    std::stop_source stop;
    std::int64_t chunks = 0;
    // Counts progress callbacks and requests a stop at the third, so the run ends part-way through
    // the audio.
    const auto stopAtThree = [&](std::int64_t, std::int64_t, std::int64_t) {
        if (++chunks == 3) stop.request_stop();
    };
    EXPECT_THROW(midway.processComplete(audio, std::nullopt, std::nullopt, true, stopAtThree, stop.get_token()),
                 platform::CancellationError);
    // A finalisation stopped before its first chunk, then tried again.
    std::stop_source stopped;
    // Already stopped, so the finalisation below is cancelled before it runs a single chunk.
    stopped.request_stop();
    EXPECT_THROW(midway.finalizeSession(stopped.get_token()), platform::CancellationError);
    // The retry finishes the session. Equal frame counts and predictions show that the cancelled
    // attempts neither consumed nor replayed chunks, and that the silence flush was added once.
    midway.finalizeSession();
    EXPECT_EQ(midway.numFramesProcessed(), whole.numFramesProcessed());
    EXPECT_EQ(midway.timeline().finalizedPredictions(), whole.timeline().finalizedPredictions());

    // The same for a stream fed in pieces.
    LSEENDDiarizer streamed(model);
    // Audio only queued, never processed, before the cancelled and then retried finalisation.
    streamed.addAudio(audio);
    EXPECT_THROW(streamed.finalizeSession(stopped.get_token()), platform::CancellationError);
    streamed.finalizeSession();
    EXPECT_EQ(streamed.timeline().finalizedPredictions(), whole.timeline().finalizedPredictions());
}

TEST(LSEENDDiarizer, AFailedEnrolmentIsUndone) {
    platform::ml::testing::ScratchFolder folder;
    const auto bundle = folder / "failing.mlmodelc";
    // 1 s of stream makes 9 chunks; the enrolment closes the stream and
    // fails inside its own audio.
    korvane::tools::LSEENDModelSet::writeModel(bundle, {1, std::nullopt, false, 20});
    LSEENDDiarizer diarizer(std::make_shared<LSEENDModel>(bundle, platform::ml::MLComputeUnits::cpuOnly));
    diarizer.process(lowVoice(1.0));
    // The timeline state before the enrolment, used to check that every part of it is restored
    // after the failure.
    const auto before = diarizer.timeline().takeSnapshot();
    EXPECT_THROW(diarizer.enrollSpeaker(lowVoice(3.0), std::nullopt, "Ann"), platform::ml::MLModelError);
    const auto after = diarizer.timeline().takeSnapshot();
    EXPECT_EQ(after.finalizedPredictions, before.finalizedPredictions);
    EXPECT_EQ(after.numFinalizedFrames, before.numFinalizedFrames);
    EXPECT_EQ(after.speakers.size(), before.speakers.size());
    for (const auto& [slot, speaker] : before.speakers) {
        EXPECT_EQ(after.speakers.at(slot).finalizedSegments, speaker.finalizedSegments);
        EXPECT_EQ(after.speakers.at(slot).name, speaker.name);
    }
    // The stream goes on from where it was: one more chunk (the 10th) runs.
    diarizer.process(std::vector<float>(1600, 0.0f));
    EXPECT_EQ(diarizer.numFramesProcessed(), before.numFinalizedFrames + 1);
}

}  // namespace

// Supplies the shared contract suite with a way to build this diarizer, sample inputs, and
// recognisers for its error kinds.
template <>
struct sonvex::testing::DiarizerContractTraits<LSEENDDiarizer> {
    static std::unique_ptr<LSEENDDiarizer> make() {
        // Loaded once, the first time make runs, and shared by every diarizer the contract builds.
        static const auto model = lseend_test::model(Step::step100ms);
        return std::make_unique<LSEENDDiarizer>(model);
    }
    // 800 samples is 0.05 s, which the feature provider tests show yields no ready chunk.
    static std::vector<float> lessThanOneChunk() { return std::vector<float>(800, 0.0f); }
    static std::vector<float> speech() { return recording(4.0, {{true, 1.0, 3.0}}); }
    static std::vector<float> enrollment() { return lowVoice(3.0); }
    static bool isNotInitialized(const std::exception& error) {
        // dynamic_cast yields null for any other exception type, which then reports false.
        const auto* own = dynamic_cast<const LSEENDError*>(&error);
        return own && own->kind() == LSEENDError::Kind::notInitialized;
    }
    static bool isInvalidAudio(const std::exception& error) {
        const auto* own = dynamic_cast<const LSEENDError*>(&error);
        return own && own->kind() == LSEENDError::Kind::invalidAudioData;
    }
};

namespace sonvex::testing {
// Runs every DiarizerContract test against LSEENDDiarizer under the LSEEND prefix.
INSTANTIATE_TYPED_TEST_SUITE_P(LSEEND, DiarizerContract, ::testing::Types<LSEENDDiarizer>);
}  // namespace sonvex::testing
