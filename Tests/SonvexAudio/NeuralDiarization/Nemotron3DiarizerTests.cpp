// The Nemotron 3 diarizer on the project's own model set: whole recordings,
// streams, speech masks, failures and segments.

#include "Nemotron3TestSupport.hpp"
#include "SonvexAudio/NeuralDiarization/Nemotron3Diarizer.hpp"
#include "SonvexAudio/NeuralDiarization/Nemotron3Error.hpp"
#include "Tests/Support/ML/ModelFixtures.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <vector>

namespace sonvex {
namespace {

using nemotron3_test::conversation;
// Runs the Nemotron 3 diarizer on loaded test models and checks that results stay the same across
// the different ways of feeding it. Whole recordings go through processComplete. Streams go
// through appendAudio, processBufferedAudio and finishStream, in that order, with reset needed
// before reuse after a finish. Streamed chunk results, joined frame by frame, must match the
// whole-recording output bit for bit. Further cases cover speech masks that skip chunks, refused
// samples, a chunk that fails and is retried, and unusable configurations. The last case covers
// the static segments() helper, which turns frame-major probabilities into per-speaker runs.
constexpr std::int64_t S = Nemotron3Config::numSpeakers;

// Checks that each chunk carries frameCount × S values, then joins them in order. It adds to the
// caller's frame counter rather than resetting it, so callers start it at zero.
std::vector<float> concatenated(const std::vector<Nemotron3ChunkResult>& results, std::int64_t& frames) {
    std::vector<float> values;
    for (const auto& result : results) {
        EXPECT_EQ(static_cast<std::int64_t>(result.probabilities.size()), result.frameCount * S);
        values.insert(values.end(), result.probabilities.begin(), result.probabilities.end());
        frames += result.frameCount;
    }
    return values;
}

TEST(Nemotron3DiarizerTest, WholeRecordingsFollowTheTurns) {
    const auto audio = korvane::test::twoVoiceScript(30.0, conversation());
    for (const char* name : {"offline", "fast", "fast32-split"}) {
        SCOPED_TRACE(name);
        const auto config = *Nemotron3Config::preset(name);
        Nemotron3Diarizer diarizer(config, nemotron3_test::load(config));
        const auto result = diarizer.processComplete(audio);
        // 30 s at 16 kHz is 480000 samples: (480000 + 112) / 160 = 3000 with the remainder
        // dropped, plus one, gives 3001 frames. Every preset must give this same count whatever
        // its chunk size.
        EXPECT_EQ(result.frameCount, (480000 + 112) / 160 + 1) << name;
        nemotron3_test::expectTurns(result.probabilities, result.frameCount, conversation());
        EXPECT_GT(diarizer.lastProfile().chunkCount, 0) << name;
        // Without a speech mask no chunk is skipped, so skippedChunks stays zero.
        EXPECT_EQ(diarizer.lastProfile().skippedChunks, 0) << name;
    }
}

TEST(Nemotron3DiarizerTest, ShortAndEmptyRecordings) {
    const auto& config = Nemotron3Config::offline();
    Nemotron3Diarizer diarizer(config, nemotron3_test::load(config));
    // One second gives (16000 + 112) / 160 + 1 = 101 frames, which fit within a single offline
    // chunk.
    const auto second = diarizer.processComplete(std::vector<float>(16000, 0.0f));
    EXPECT_EQ(second.frameCount, 101);
    EXPECT_EQ(second.probabilities.size(), static_cast<std::size_t>(101 * S));
    EXPECT_EQ(diarizer.lastProfile().chunkCount, 1);

    // An empty recording runs no chunk and resets the profile from the earlier call.
    const auto empty = diarizer.processComplete(std::vector<float>{});
    EXPECT_EQ(empty.frameCount, 0);
    EXPECT_TRUE(empty.probabilities.empty());
    EXPECT_EQ(diarizer.lastProfile().chunkCount, 0);
    EXPECT_EQ(diarizer.lastProfile().skippedChunks, 0);
}

TEST(Nemotron3DiarizerTest, StreamingInRandomPiecesEqualsTheWholeRecording) {
    const auto& config = Nemotron3Config::fast();
    const auto models = nemotron3_test::load(config);
    const auto audio = korvane::test::twoVoiceScript(12.0, {{1.0, 4.0, true, false}, {5.0, 9.5, false, true}});
    Nemotron3Diarizer whole(config, models);
    const auto expected = whole.processComplete(audio);

    // Each seed gives a different split into pieces of 1 to 4000 samples, with a drain after about
    // one append in three. The final output must not depend on where the cuts fall.
    for (const std::uint32_t seed : {1u, 2u, 3u}) {
        std::mt19937 random(seed);
        Nemotron3Diarizer streaming(config, models);
        std::vector<Nemotron3ChunkResult> results;
        std::size_t position = 0;
        while (position < audio.size()) {
            const std::size_t piece = std::min<std::size_t>(audio.size() - position, random() % 4000 + 1);
            streaming.appendAudio(std::span<const float>(audio).subspan(position, piece));
            position += piece;
            if (random() % 3 == 0) {
                for (auto& r : streaming.processBufferedAudio()) results.push_back(std::move(r));
            }
        }
        for (auto& r : streaming.finishStream()) results.push_back(std::move(r));
        std::int64_t frames = 0;
        const auto values = concatenated(results, frames);
        EXPECT_EQ(frames, expected.frameCount) << seed;
        EXPECT_EQ(streaming.streamedFrameCount(), frames) << seed;
        ASSERT_EQ(values.size(), expected.probabilities.size()) << seed;
        // Compared with == rather than a tolerance: streaming must give the same floats as the
        // whole run.
        EXPECT_TRUE(values == expected.probabilities) << "streamed probabilities differ, seed " << seed;
        // A second finish on a finished stream returns nothing.
        EXPECT_TRUE(streaming.finishStream().empty());
        // The front end keeps only what a later chunk could still need.
        EXPECT_LE(streaming.frontend().retainedSamples(), 1000u);
        EXPECT_LE(streaming.frontend().retainedMelFrames(), 200u);
    }
}

TEST(Nemotron3DiarizerTest, StreamingOneSecondYieldsNoMoreFramesThanMelFrames) {
    const auto& config = Nemotron3Config::fast();
    Nemotron3Diarizer diarizer(config, nemotron3_test::load(config));
    // One second of quiet signal streams to 101 frames, the same count a whole run of that length
    // gives.
    diarizer.appendAudio(std::vector<float>(16000, 0.01f));
    auto results = diarizer.processBufferedAudio();
    for (auto& r : diarizer.finishStream()) results.push_back(std::move(r));
    std::int64_t frames = 0;
    concatenated(results, frames);
    EXPECT_EQ(frames, 101);
    EXPECT_TRUE(diarizer.finishStream().empty());
    // After finishStream the stream is closed, and appending is an invalidState error.
    try {
        diarizer.appendAudio(std::vector<float>(10, 0.0f));
        FAIL() << "appended after the finish";
    } catch (const Nemotron3Error& error) {
        EXPECT_EQ(error.kind(), Nemotron3Error::Kind::invalidState);
    }
    // reset reopens the stream and sets the streamed frame count back to zero.
    diarizer.reset();
    diarizer.appendAudio(std::vector<float>(10, 0.0f));
    EXPECT_EQ(diarizer.streamedFrameCount(), 0);
}

// A NaN, an infinity or a sample near the float range is refused before
// the stream takes any of it: the stream then goes on as if it never came.
TEST(Nemotron3DiarizerTest, AudioThatIsNoSoundIsRefusedBeforeTheStreamTakesIt) {
    const auto& config = Nemotron3Config::fast();
    const auto models = nemotron3_test::load(config);
    const auto audio = korvane::test::twoVoiceScript(3.0, {{0.5, 2.5, true, false}});
    Nemotron3Diarizer clean(config, models);
    clean.appendAudio(audio);
    auto expected = clean.processBufferedAudio();
    for (auto& r : clean.finishStream()) expected.push_back(std::move(r));

    Nemotron3Diarizer diarizer(config, models);
    // Half the clean audio is appended first, so the refusals below happen in the middle of a live
    // stream.
    const auto half = audio.size() / 2;
    diarizer.appendAudio(std::span<const float>(audio).first(half));
    // 1e30 is finite but is refused together with NaN and infinity.
    for (const float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), 1e30f}) {
        auto poisoned = audio;
        poisoned[100] = bad;
        // Both the streaming and the whole-recording entry points must refuse, and neither may
        // disturb the buffered half.
        for (const bool whole : {false, true}) {
            try {
                if (whole) {
                    diarizer.processComplete(poisoned);
                } else {
                    diarizer.appendAudio(poisoned);
                }
                ADD_FAILURE() << "took audio that is no sound";
            } catch (const Nemotron3Error& error) {
                EXPECT_EQ(error.kind(), Nemotron3Error::Kind::invalidAudioData);
            }
        }
    }
    diarizer.appendAudio(std::span<const float>(audio).subspan(half));
    auto results = diarizer.processBufferedAudio();
    for (auto& r : diarizer.finishStream()) results.push_back(std::move(r));
    std::int64_t frames = 0, expectedFrames = 0;
    // Appending the rest must give exactly the clean run's output, which shows the refused calls
    // left no trace.
    EXPECT_EQ(concatenated(results, frames), concatenated(expected, expectedFrames));
    EXPECT_EQ(frames, expectedFrames);
}

TEST(Nemotron3DiarizerTest, SpeechMaskSkipsChunksWithoutSpeechInTheirCore) {
    const auto& config = Nemotron3Config::fast();
    Nemotron3Diarizer diarizer(config, nemotron3_test::load(config));
    const auto audio = korvane::test::twoVoiceScript(3.0, {{0.5, 2.5, true, false}});
    const auto unmasked = diarizer.processComplete(audio);
    const auto chunks = diarizer.lastProfile().chunkCount;

    const auto silent =
        diarizer.processComplete(audio, std::vector<bool>(static_cast<std::size_t>(unmasked.frameCount), false));
    EXPECT_EQ(silent.frameCount, unmasked.frameCount);
    EXPECT_TRUE(
        std::all_of(silent.probabilities.begin(), silent.probabilities.end(), [](float p) { return p == 0.0f; }));
    EXPECT_EQ(diarizer.lastProfile().chunkCount, 0);
    EXPECT_EQ(diarizer.lastProfile().skippedChunks, chunks);

    // A flag in the first chunk's right context (mel frames 72-103) only:
    // that chunk is skipped, the second one (core from 72) runs.
    std::vector<bool> mask(static_cast<std::size_t>(unmasked.frameCount), false);
    // The fast core is 9 × 8 = 72 mel frames and the right context is 4 × 8 = 32. So frame 80 lies
    // in the first chunk's context (72 to 103) and the second chunk's core (72 to 143). The mask
    // is checked against cores only.
    mask[80] = true;
    const auto flagged = diarizer.processComplete(audio, mask);
    EXPECT_EQ(flagged.frameCount, unmasked.frameCount);
    EXPECT_EQ(diarizer.lastProfile().chunkCount, 1);
    EXPECT_EQ(diarizer.lastProfile().skippedChunks, chunks - 1);
    // Speaker 0's probability for frames 0 to 71, which belong to the skipped first chunk, stays
    // zero.
    for (std::int64_t f = 0; f < 72; ++f) EXPECT_EQ(flagged.probabilities[static_cast<std::size_t>(f * S)], 0.0f);

    // A mask that ends early skips every chunk whose core starts after it.
    const auto shortMask = diarizer.processComplete(audio, std::vector<bool>(10, true));
    EXPECT_EQ(shortMask.frameCount, unmasked.frameCount);
    EXPECT_EQ(diarizer.lastProfile().chunkCount, 1);
}

TEST(Nemotron3DiarizerTest, AFailedChunkKeepsEarlierResultsAndIsNotSkipped) {
    // The variant fails on a full chunk whenever cache and FIFO hold 27
    // frames: the fourth chunk of a stream.
    const auto config = nemotron3_test::variant("FailsAtFourthChunk");
    const auto models = nemotron3_test::loadVariant("FailsAtFourthChunk");
    Nemotron3Diarizer diarizer(config, models);
    // Four seconds is enough for more than three 72-frame chunks before the failing fourth.
    diarizer.appendAudio(std::vector<float>(16000 * 4, 0.01f));
    EXPECT_THROW(diarizer.processBufferedAudio(), std::exception);
    // The three chunks that went through are counted and kept; the state
    // holds their frames and the failed chunk was not consumed.
    EXPECT_EQ(diarizer.streamedFrameCount(), 3 * 9 * 8);
    EXPECT_EQ(diarizer.state().fifoLength + diarizer.state().spkcacheLength, 27);
    // The front end's next core stays at the failed chunk's start, 3 × 72.
    EXPECT_EQ(diarizer.frontend().nextCoreMel(), 3 * 72);
    // Every retry runs the same chunk again (and fails the same way) rather
    // than moving past it.
    EXPECT_THROW(diarizer.processBufferedAudio(), std::exception);
    EXPECT_THROW(diarizer.finishStream(), std::exception);
    EXPECT_THROW(diarizer.finishStream(), std::exception);
    EXPECT_EQ(diarizer.streamedFrameCount(), 3 * 9 * 8);
    EXPECT_EQ(diarizer.frontend().nextCoreMel(), 3 * 72);

    // A short chunk that is not part of the stream moves the state past 27
    // (as a passing fault would clear), and the next drain hands out the
    // kept results first, then the retried chunk and the rest.
    diarizer.step(std::vector<float>(static_cast<std::size_t>(config.chunkMelFrames() * 128), 0.0f), 8, 0, 0);
    const auto rest = diarizer.finishStream();
    ASSERT_GE(rest.size(), 4u);
    std::int64_t frames = 0;
    concatenated(rest, frames);
    EXPECT_EQ(frames, diarizer.streamedFrameCount());
    // Four seconds gives (64000 + 112) / 160 + 1 = 401 frames in all. The sum over rest equals
    // this total, so rest holds the three kept chunks as well as everything after them.
    EXPECT_EQ(diarizer.streamedFrameCount(), 401);
    // The first result handed out is the first kept 72-frame chunk, not the retried one.
    EXPECT_EQ(rest[0].frameCount, 72);
}

TEST(Nemotron3DiarizerTest, OperationsRefuseUnusableConfigurations) {
    const auto models = nemotron3_test::load(Nemotron3Config::fast());
    // One config has a zero chunk length, which problem() flags. The other has a FIFO length of
    // 20, which differs from the fast config the models were loaded for.
    auto zero = Nemotron3Config::fast();
    zero.chunkLen = 0;
    auto other = Nemotron3Config::fast();
    other.fifoLen = 20;
    for (const auto& config : {zero, other}) {
        Nemotron3Diarizer diarizer(config, models);
        // Each entry point must throw Nemotron3Error of kind invalidState, not some other
        // exception or a result.
        const auto expectInvalid = [](auto call) {
            try {
                call();
                ADD_FAILURE() << "accepted";
            } catch (const Nemotron3Error& error) {
                EXPECT_EQ(error.kind(), Nemotron3Error::Kind::invalidState);
            }
        };
        expectInvalid([&] { diarizer.processComplete(std::vector<float>(16000, 0.0f)); });
        expectInvalid([&] { diarizer.appendAudio(std::vector<float>(16000, 0.0f)); });
        expectInvalid([&] { diarizer.processBufferedAudio(); });
        expectInvalid([&] { diarizer.finishStream(); });
    }
}

TEST(Nemotron3DiarizerTest, SegmentsAreRunsAboveTheThreshold) {
    // Speaker 0: frames 1-3 (0.6), speaker 1: frames 1-2 (exactly 0.5 at 2),
    // speaker 1 again 4-5 reaching the end.
    const std::int64_t frames = 6;
    // Frame-major layout with two speakers: the value for frame f and speaker s is at f × 2 + s.
    std::vector<float> p(static_cast<std::size_t>(frames * 2), 0.0f);
    for (int f = 1; f <= 3; ++f) p[static_cast<std::size_t>(f * 2)] = 0.6f;
    p[1 * 2 + 1] = 0.7f;
    p[2 * 2 + 1] = 0.5f;
    p[4 * 2 + 1] = 0.9f;
    p[5 * 2 + 1] = 0.9f;
    // Arguments after the speaker count are the threshold, seconds per frame and minimum run
    // length. The expected runs show that a value equal to the threshold does not count as speech.
    // Speaker 1's 0.5 at frame 2 ends its first run at 0.02, and each run ends at (last frame + 1)
    // × 0.01.
    const auto segments = Nemotron3Diarizer::segments(p, frames, 2, 0.5f, 0.01f, 0.01f);
    const std::vector<Nemotron3Segment> expected = {{0, 0.01f, 0.04f}, {1, 0.01f, 0.02f}, {1, 0.04f, 0.06f}};
    EXPECT_EQ(segments, expected);
    // A run shorter than the minimum is dropped; one of exactly it is kept.
    EXPECT_EQ(Nemotron3Diarizer::segments(p, frames, 2, 0.5f, 0.01f, 0.02f).size(), 2u);
    EXPECT_TRUE(Nemotron3Diarizer::segments(p, frames, 0, 0.5f, 0.01f, 0.0f).empty());
    // Negative frame or speaker counts throw. So do 7 frames, because 7 × 2 values exceed the 12
    // supplied.
    EXPECT_THROW(Nemotron3Diarizer::segments(p, -1, 2, 0.5f, 0.01f, 0.0f), Nemotron3Error);
    EXPECT_THROW(Nemotron3Diarizer::segments(p, frames, -2, 0.5f, 0.01f, 0.0f), Nemotron3Error);
    EXPECT_THROW(Nemotron3Diarizer::segments(p, 7, 2, 0.5f, 0.01f, 0.0f), Nemotron3Error);
}

}  // namespace
}  // namespace sonvex
