/*
 * Checks three things: the byte encoding of audio frames, how FrameBatcher cuts a lane's sample
 * stream into numbered frames, and when SilenceMeter changes a lane's health. The batcher tests
 * follow three pieces of state across calls: the pending samples not yet framed, the lane index of
 * the first of them, and the next sequence number. Frames must come out in sequence order, each
 * starting where the previous one ended. finish closes the lane with an empty frame.
 */
#include "KorvaneAudioKit/Capture/AudioFrame.hpp"
#include "KorvaneAudioKit/Capture/FrameBatcher.hpp"
#include "KorvaneAudioKit/Capture/SilenceMeter.hpp"

#include <gtest/gtest.h>

#include <numeric>

namespace {

using korvane::AudioFrame;
using korvane::FrameBatcher;
using korvane::Lane;

// Gives consecutive values from start, so each sample's value can equal its position in the lane,
// and any gap or overlap between frames shows up in the content.
std::vector<std::int16_t> ramp(std::size_t count, std::int16_t start = 0) {
    std::vector<std::int16_t> values(count);
    std::iota(values.begin(), values.end(), start);
    return values;
}

TEST(AudioFrame, EncodesTheWireLayout) {
    const AudioFrame frame{Lane::system, 1, 1600, {1, -1}};
    const std::vector<std::uint8_t> expected = {0x01, 0x01, 0x00, 0x00, 0x00, 0x40, 0x06, 0x00, 0x00, 0x00, 0x00,
                                                0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x01, 0x00, 0xFF, 0xFF};
    EXPECT_EQ(frame.encoded(), expected);

    // Uses the largest 32-bit sequence and a 64-bit index whose bytes all differ, so an error in
    // byte order or field width changes the encoded result.
    const AudioFrame end{Lane::mic, 0xFFFFFFFFu, 0x0102030405060708ull, {}};
    const std::vector<std::uint8_t> endBytes = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x08, 0x07, 0x06, 0x05,
                                                0x04, 0x03, 0x02, 0x01, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(end.encoded(), endBytes);

    const AudioFrame full{Lane::mic, 0, 0, std::vector<std::int16_t>(1600, 0x1234)};
    EXPECT_EQ(full.encoded().size(), 3217u);
}

TEST(FrameBatcher, CutsFullFramesAndKeepsTheRest) {
    FrameBatcher batcher(Lane::mic);
    EXPECT_TRUE(batcher.append(ramp(1000), 0).empty());
    const auto frames = batcher.append(ramp(1000, 1000), 999999);  // index unused while samples are pending
    // 1000 pending plus 1000 new makes 2000 samples. One 1600-sample frame is cut at the index the
    // first append gave, and 400 stay pending, starting at index 1600.
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], (AudioFrame{Lane::mic, 0, 0, ramp(1600)}));
    EXPECT_EQ(batcher.pending().size(), 400u);
    EXPECT_EQ(batcher.first(), 1600u);
    EXPECT_EQ(batcher.seq(), 1u);

    // A block of several frames at once.
    const auto more = batcher.append(ramp(4000, 2000), 0);
    // The 400 pending plus 4000 new make 4400 samples. Two frames take 3200, leaving 1200 whose
    // first value is 4800.
    ASSERT_EQ(more.size(), 2u);
    EXPECT_EQ(more[0].seq, 1u);
    EXPECT_EQ(more[0].firstSampleIndex, 1600u);
    EXPECT_EQ(more[0].samples, ramp(1600, 1600));
    EXPECT_EQ(more[1].firstSampleIndex, 3200u);
    EXPECT_EQ(batcher.pending(), ramp(1200, 4800));
}

TEST(FrameBatcher, FlushAndFinishEndSegmentsAndTheLane) {
    FrameBatcher batcher(Lane::system);
    // With nothing pending there is no frame to flush.
    EXPECT_FALSE(batcher.flush().has_value());
    batcher.append(ramp(400), 3200);
    const auto rest = batcher.flush();
    ASSERT_TRUE(rest.has_value());
    // A flush emits the short remainder as its own frame, using the next sequence number.
    EXPECT_EQ(*rest, (AudioFrame{Lane::system, 0, 3200, ramp(400)}));
    // After a flush the next append starts a new frame at its own index.
    EXPECT_TRUE(batcher.append(ramp(10), 8000).empty());
    EXPECT_EQ(batcher.first(), 8000u);

    // finish emits the 10 pending samples, then an empty frame at 8010 that marks the end of the
    // lane.
    const auto last = batcher.finish();
    ASSERT_EQ(last.size(), 2u);
    EXPECT_EQ(last[0], (AudioFrame{Lane::system, 1, 8000, ramp(10)}));
    EXPECT_EQ(last[1], (AudioFrame{Lane::system, 2, 8010, {}}));

    FrameBatcher empty(Lane::mic);
    empty.append(ramp(1600), 0);
    // With nothing pending, finish yields just the end marker, numbered after the one full frame
    // already cut.
    const auto only = empty.finish();
    ASSERT_EQ(only.size(), 1u);
    EXPECT_EQ(only[0], (AudioFrame{Lane::mic, 1, 1600, {}}));
}

TEST(FrameBatcher, FramesTileTheLaneWithoutGaps) {
    FrameBatcher batcher(Lane::mic);
    std::vector<AudioFrame> frames;
    std::uint64_t index = 0;
    // The sizes meet the 1600 boundary in different ways and total 11501 samples. After the fourth
    // block 5093 samples have arrived, and three frames take 4800 of them.
    std::size_t sizes[] = {1, 159, 1600, 3333, 7, 1599, 2, 4800};
    for (std::size_t i = 0; i < std::size(sizes); ++i) {
        auto cut = batcher.append(ramp(sizes[i], static_cast<std::int16_t>(index)), index);
        frames.insert(frames.end(), cut.begin(), cut.end());
        index += sizes[i];
        if (i == 3) {
            // 293 samples are pending here, so flush returns a frame and dereferencing it is
            // valid.
            frames.push_back(*batcher.flush());
        }
    }
    auto last = batcher.finish();
    frames.insert(frames.end(), last.begin(), last.end());
    std::uint64_t expectedIndex = 0;
    // Every frame must carry the next sequence number, start at the running index and hold values
    // equal to their lane positions.
    for (std::size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].seq, i);
        EXPECT_EQ(frames[i].firstSampleIndex, expectedIndex);
        EXPECT_LE(frames[i].samples.size(), FrameBatcher::frameSamples);
        for (std::size_t k = 0; k < frames[i].samples.size(); ++k) {
            ASSERT_EQ(frames[i].samples[k], static_cast<std::int16_t>(expectedIndex + k));
        }
        expectedIndex += frames[i].samples.size();
    }
    EXPECT_EQ(expectedIndex, index);
    EXPECT_TRUE(frames.back().samples.empty());
}

TEST(SilenceMeter, TurnsSilentAfterThreeSecondsOfExactZerosAndOkOnAnySound) {
    // At 480 samples per callback, 144000 samples take exactly 300 callbacks: 299 give no change
    // and the 300th reports silent.
    korvane::SilenceMeter meter(144000);
    for (int callback = 1; callback < 300; ++callback) {
        ASSERT_FALSE(meter.observe(480, true).has_value()) << callback;
    }
    EXPECT_EQ(meter.observe(480, true), korvane::LaneHealth::silent);
    // A status is returned only on a change, so a further silent callback returns nothing.
    EXPECT_FALSE(meter.observe(480, true).has_value());
    EXPECT_EQ(meter.observe(480, false), korvane::LaneHealth::ok);
    EXPECT_EQ(meter.zeros(), 0);
    // Silence must be uninterrupted.
    for (int callback = 0; callback < 299; ++callback) {
        meter.observe(480, true);
    }
    meter.observe(480, false);
    EXPECT_FALSE(meter.observe(480, true).has_value());
    EXPECT_EQ(meter.status(), korvane::LaneHealth::ok);
}

}  // namespace
