/*
 * SetUp builds a fresh diarizer from Traits::make for every test and stops the test if it is null
 * or unavailable; the tests then reach it only through the Diarizer interface pointer. The two
 * expect helpers run an operation that must throw and let the conformer's traits judge the caught
 * exception. Each test drives a whole stream through the interface and checks the timeline, frame
 * counts and speakers it leaves.
 */
#pragma once

// The contract every Diarizer conformer keeps, written once as a typed test
// suite. A conformer's test program includes this header in one source file,
// specialises DiarizerContractTraits for its type and instantiates:
//
//   template <> struct sonvex::testing::DiarizerContractTraits<MyDiarizer> {
//       static std::unique_ptr<MyDiarizer> make();      // a loaded diarizer
//       static std::vector<float> lessThanOneChunk();   // at the target rate
//       static std::vector<float> speech();             // speech of one voice, several chunks
//       static std::vector<float> enrollment();         // one voice, enough to enroll
//       static bool isNotInitialized(const std::exception&);
//       static bool isInvalidAudio(const std::exception&);
//   };
//   INSTANTIATE_TYPED_TEST_SUITE_P(My, DiarizerContract, ::testing::Types<MyDiarizer>);

#include "SonvexAudio/StreamingDiarization/Diarizer.hpp"

#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

namespace sonvex::testing {

// Only declared here; a type instantiated without a specialisation fails to compile.
template <class D>
struct DiarizerContractTraits;

template <class D>
class DiarizerContract : public ::testing::Test {
protected:
    using Traits = DiarizerContractTraits<D>;

    // An ASSERT failure in SetUp keeps the test body from running.
    void SetUp() override {
        owned = Traits::make();
        ASSERT_NE(owned, nullptr);
        // `owned` keeps the object alive; `diarizer` is a plain view of it.
        diarizer = owned.get();
        ASSERT_TRUE(diarizer->isAvailable());
    }

    // Returning normally is a failure; any std::exception is judged by isNotInitialized, and any
    // other thrown type leaves the test with an error.
    void expectNotInitialized(const std::function<void()>& operation, const char* what) {
        try {
            operation();
            ADD_FAILURE() << what << " ran without a model";
        } catch (const std::exception& error) {
            EXPECT_TRUE(Traits::isNotInitialized(error)) << what << ": " << error.what();
        }
    }

    // Same pattern, judged by isInvalidAudio.
    void expectInvalidAudio(const std::function<void()>& operation, const char* what) {
        try {
            operation();
            ADD_FAILURE() << what << " took audio that is not a sound";
        } catch (const std::exception& error) {
            EXPECT_TRUE(Traits::isInvalidAudio(error)) << what << ": " << error.what();
        }
    }

    std::unique_ptr<D> owned;
    // Used through the interface only.
    Diarizer* diarizer = nullptr;
};

TYPED_TEST_SUITE_P(DiarizerContract);

// Frame duration and frame rate must be reciprocal: at 12.5 Hz a frame lasts 0.08 s and their
// product is 1 within 1e-6.
TYPED_TEST_P(DiarizerContract, DescribesItsModel) {
    Diarizer& d = *this->diarizer;
    ASSERT_TRUE(d.targetSampleRate().has_value());
    ASSERT_TRUE(d.modelFrameHz().has_value());
    ASSERT_TRUE(d.numSpeakers().has_value());
    EXPECT_EQ(d.timeline().config().numSpeakers, *d.numSpeakers());
    EXPECT_NEAR(static_cast<double>(d.timeline().config().frameDurationSeconds) * *d.modelFrameHz(), 1.0, 1e-6);
    EXPECT_EQ(d.numFramesProcessed(), 0);
}

// Both empty input and less than one chunk return nothing and add no frame.
TYPED_TEST_P(DiarizerContract, LessThanAChunkGivesNothing) {
    Diarizer& d = *this->diarizer;
    EXPECT_FALSE(d.process(std::vector<float>{}).has_value());
    const auto audio = TestFixture::Traits::lessThanOneChunk();
    EXPECT_FALSE(d.process(audio).has_value());
    EXPECT_EQ(d.timeline().numFrames(), 0);
    EXPECT_EQ(d.numFramesProcessed(), 0);
    // The buffered audio is not lost: together with more it makes chunks.
    d.addAudio(TestFixture::Traits::speech());
    // process() with no arguments works on what was buffered, so the short audio plus the speech
    // must make at least one chunk.
    EXPECT_TRUE(d.process().has_value());
    EXPECT_GT(d.timeline().numFrames(), 0);
}

// After finalizeSession no tentative frames or segments remain; a second call returns nothing and
// adds no frame.
TYPED_TEST_P(DiarizerContract, FinalizeSessionOnceThenResetForANewStream) {
    Diarizer& d = *this->diarizer;
    const auto speech = TestFixture::Traits::speech();
    ASSERT_TRUE(d.process(speech).has_value());
    d.finalizeSession();
    EXPECT_EQ(d.timeline().numTentativeFrames(), 0);
    ASSERT_TRUE(d.timeline().hasSegments());
    for (const auto& [slot, speaker] : d.timeline().speakers()) EXPECT_EQ(speaker->tentativeSegmentCount(), 0);
    const auto frames = d.timeline().numFrames();
    EXPECT_FALSE(d.finalizeSession().has_value());
    EXPECT_EQ(d.timeline().numFrames(), frames);

    d.reset();
    EXPECT_EQ(d.numFramesProcessed(), 0);
    EXPECT_EQ(d.timeline().numFrames(), 0);
    EXPECT_TRUE(d.timeline().speakers().empty());
    EXPECT_TRUE(d.isAvailable());
    EXPECT_TRUE(d.process(speech).has_value());
    // The second stream after reset must show a result either from finalizeSession or as segments
    // already present.
    EXPECT_TRUE(d.finalizeSession().has_value() || d.timeline().hasSegments());
}

// After cleanup every entry point must throw the not-initialized error.
TYPED_TEST_P(DiarizerContract, CleanupNeedsANewModel) {
    Diarizer& d = *this->diarizer;
    d.cleanup();
    EXPECT_FALSE(d.isAvailable());
    const auto speech = TestFixture::Traits::speech();
    this->expectNotInitialized([&] { d.process(speech); }, "process(samples:)");
    this->expectNotInitialized([&] { d.process(); }, "process()");
    this->expectNotInitialized([&] { d.processComplete(speech); }, "processComplete");
    this->expectNotInitialized([&] { d.enrollSpeaker(speech, std::nullopt, "Ann"); }, "enrollSpeaker");
    this->expectNotInitialized([&] { d.finalizeSession(); }, "finalizeSession");
}

// Enrollment adds a speaker without frames or segments; processComplete then returns the
// diarizer's own timeline with Ann still at her index and name.
TYPED_TEST_P(DiarizerContract, ProcessCompleteKeepsEnrolledSpeakersOnlyOnAFreshStream) {
    Diarizer& d = *this->diarizer;
    const auto ann = d.enrollSpeaker(TestFixture::Traits::enrollment(), std::nullopt, "Ann");
    ASSERT_NE(ann, nullptr);
    EXPECT_EQ(ann->name(), "Ann");
    EXPECT_EQ(d.timeline().numFrames(), 0);
    EXPECT_FALSE(d.timeline().hasSegments());

    const auto speech = TestFixture::Traits::speech();
    auto& timeline = d.processComplete(speech);
    EXPECT_EQ(&timeline, &d.timeline());
    const auto kept = timeline.speakers();
    ASSERT_EQ(kept.count(ann->index()), 1u);
    EXPECT_EQ(kept.at(ann->index()), ann);
    EXPECT_EQ(ann->name(), "Ann");
    EXPECT_TRUE(timeline.hasSegments());
    EXPECT_EQ(timeline.numTentativeFrames(), 0);

    // Segments exist now, so an absent keep flag drops every speaker first.
    d.processComplete(speech);
    // Compared by pointer, so a new speaker object is not mistaken for Ann.
    for (const auto& [slot, speaker] : d.timeline().speakers()) EXPECT_NE(speaker, ann);

    // An explicit flag wins either way.
    const auto bo = d.enrollSpeaker(TestFixture::Traits::enrollment(), std::nullopt, "Bo");
    ASSERT_NE(bo, nullptr);
    d.processComplete(speech, std::nullopt, false);
    for (const auto& [slot, speaker] : d.timeline().speakers()) EXPECT_NE(speaker, bo);
}

// Enrolling the same audio again with overwrite false returns null and leaves the name; with true
// it returns a speaker named Bo.
TYPED_TEST_P(DiarizerContract, EnrollmentDoesNotOverwriteANameUnlessAsked) {
    Diarizer& d = *this->diarizer;
    const auto enrollment = TestFixture::Traits::enrollment();
    const auto ann = d.enrollSpeaker(enrollment, std::nullopt, "Ann");
    ASSERT_NE(ann, nullptr);
    EXPECT_EQ(d.enrollSpeaker(enrollment, std::nullopt, "Bo", false), nullptr);
    EXPECT_EQ(ann->name(), "Ann");
    const auto renamed = d.enrollSpeaker(enrollment, std::nullopt, "Bo", true);
    ASSERT_NE(renamed, nullptr);
    EXPECT_EQ(renamed->name(), "Bo");
}

// A NaN, an infinity or a sample near the float range is refused at every
// intake before anything changes: the stream then goes on exactly as a
// stream that never saw the refused calls.
TYPED_TEST_P(DiarizerContract, AudioThatIsNoSoundIsRefusedBeforeAnythingChanges) {
    // Half the speech is buffered first, so the refused calls land mid-stream with audio pending.
    Diarizer& d = *this->diarizer;
    const auto speech = TestFixture::Traits::speech();
    const auto half = speech.size() / 2;
    d.addAudio(std::span<const float>(speech).first(half));
    for (const float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(), 1e30f}) {
        auto poisoned = speech;
        // The bad sample sits a third of the way in, so only a check of every sample catches it.
        poisoned[poisoned.size() / 3] = bad;
        this->expectInvalidAudio([&] { d.addAudio(poisoned); }, "addAudio");
        this->expectInvalidAudio([&] { d.process(poisoned); }, "process(samples:)");
        this->expectInvalidAudio([&] { d.processComplete(poisoned); }, "processComplete");
        this->expectInvalidAudio([&] { d.enrollSpeaker(poisoned, std::nullopt, "Ann"); }, "enrollSpeaker");
    }
    d.addAudio(std::span<const float>(speech).subspan(half));
    d.finalizeSession();

    // A second diarizer fed the clean speech in one piece is the reference; equal frame counts and
    // finalized predictions show the refused calls left no trace.
    const auto clean = TestFixture::Traits::make();
    clean->addAudio(speech);
    clean->finalizeSession();
    EXPECT_EQ(d.numFramesProcessed(), clean->numFramesProcessed());
    EXPECT_EQ(d.timeline().finalizedPredictions(), clean->timeline().finalizedPredictions());
    // Only whether any speakers exist is compared, not which.
    EXPECT_TRUE(d.timeline().speakers().empty() == clean->timeline().speakers().empty());
}

// Every TYPED_TEST_P must be listed here, or gtest reports an error at startup.
REGISTER_TYPED_TEST_SUITE_P(DiarizerContract, DescribesItsModel, LessThanAChunkGivesNothing,
                            FinalizeSessionOnceThenResetForANewStream, CleanupNeedsANewModel,
                            ProcessCompleteKeepsEnrolledSpeakersOnlyOnAFreshStream,
                            EnrollmentDoesNotOverwriteANameUnlessAsked,
                            AudioThatIsNoSoundIsRefusedBeforeAnythingChanges);

}  // namespace sonvex::testing
