/*
 * Tests SystemChannel, which opens a two-lane 16 kHz recording and reads its second lane as
 * floats. The first test shows which files it refuses and with which VoiceFailure. Later tests
 * check that reads give channel 1, with zeros for any part outside the file and nothing written
 * for an empty read. They also check that an empty recording reads as silence. For M4A, reads at
 * arbitrary offsets from several threads must equal one whole decode, and a loud microphone must
 * not leak into a silent system lane.
 */
#include <algorithm>
#include <cmath>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "KorvaneVoiceKit/SystemChannel.hpp"
#include "KorvaneVoiceKit/VoiceFailure.hpp"
#include "Tests/Support/Media/MediaFixtures.hpp"
#include "Tests/Support/Voice/VoiceFixtures.hpp"

namespace korvane {
namespace {

using test::TemporaryDirectory;

// Returns the failure the constructor threw. If the file opened, it records a test failure and
// returns embeddingFailed, which none of the expectations below accept, so the calling check fails
// as well.
VoiceFailure openFailure(const std::filesystem::path& file) {
    try {
        SystemChannel channel(file);
    } catch (const VoiceFailureError& error) {
        return error.failure();
    }
    ADD_FAILURE() << "opened " << file;
    return VoiceFailure::embeddingFailed;
}

// Two lanes whose values tell them apart: channel 0 negative, channel 1 a
// ramp of i / 65536 (exact in 32-bit float WAV).
std::vector<std::vector<float>> rampLanes(std::size_t frames) {
    // Channel 0 is a constant negative value, so reading the wrong lane is obvious. Channel 1 is i
    // / 65536, exact in float since the divisor is a power of two and i stays far below 2^24, so
    // values can be compared exactly.
    std::vector<std::vector<float>> lanes(2, std::vector<float>(frames));
    for (std::size_t i = 0; i < frames; ++i) {
        lanes[0][i] = -0.5f;
        lanes[1][i] = static_cast<float>(i) / 65536.0f;
    }
    return lanes;
}

TEST(SystemChannel, RefusesFilesThatAreNotTwoChannelSixteenKilohertz) {
    TemporaryDirectory directory;
    test::writeWav(directory / "mono.wav", test::WavEncoding::int16, 16000, {std::vector<float>(1600, 0.1f)});
    test::writeWav(directory / "stereo48k.wav", test::WavEncoding::int16, 48000,
                   {std::vector<float>(4800, 0.1f), std::vector<float>(4800, 0.1f)});
    test::writeWav(directory / "three.wav", test::WavEncoding::int16, 16000,
                   {std::vector<float>(160), std::vector<float>(160), std::vector<float>(160)});
    test::writeM4a(directory / "mono.m4a", {std::vector<float>(16000, 0.1f)});
    std::ofstream(directory / "notes.txt") << "not audio at all\n";

    // Readable audio of the wrong shape is notARecording, whether the lane count or the rate is
    // wrong.
    EXPECT_EQ(openFailure(directory / "mono.wav"), VoiceFailure::notARecording);
    EXPECT_EQ(openFailure(directory / "stereo48k.wav"), VoiceFailure::notARecording);
    EXPECT_EQ(openFailure(directory / "three.wav"), VoiceFailure::notARecording);
    EXPECT_EQ(openFailure(directory / "mono.m4a"), VoiceFailure::notARecording);
    // Files that cannot be opened or decoded as audio are unreadableFile: text, a missing path and
    // a directory.
    EXPECT_EQ(openFailure(directory / "notes.txt"), VoiceFailure::unreadableFile);
    EXPECT_EQ(openFailure(directory / "missing.m4a"), VoiceFailure::unreadableFile);
    EXPECT_EQ(openFailure(directory.path()), VoiceFailure::unreadableFile);
}

TEST(SystemChannel, ReadsChannelOneAndZeroFillsOutsideTheFile) {
    TemporaryDirectory directory;
    const auto lanes = rampLanes(4000);
    test::writeWav(directory / "r.wav", test::WavEncoding::float32, 16000, lanes);
    SystemChannel channel(directory / "r.wav");
    ASSERT_EQ(channel.sampleCount(), 4000);

    // The buffer is prefilled with 7 so any entry left unwritten shows. Reading 100 samples from
    // 3960 gives the last 40 real samples, then 60 zeros.
    std::vector<float> tail(100, 7.0f);
    channel.copySamples(tail.data(), 4000 - 40, 100);
    for (std::size_t i = 0; i < 100; ++i) {
        EXPECT_EQ(tail[i], i < 40 ? lanes[1][3960 + i] : 0.0f) << i;
    }

    // Out of range on either side: zeros, no error.
    for (std::int64_t offset : {std::int64_t{-5}, std::int64_t{4000}, std::int64_t{90000}}) {
        std::vector<float> outside(16, 7.0f);
        channel.copySamples(outside.data(), offset, 16);
        EXPECT_TRUE(std::all_of(outside.begin(), outside.end(), [](float v) { return v == 0.0f; })) << offset;
    }

    std::vector<float> untouched(4, 7.0f);
    // A count of zero must leave the buffer as it was.
    channel.copySamples(untouched.data(), 10, 0);
    EXPECT_EQ(untouched, std::vector<float>(4, 7.0f));

    // A read after reads elsewhere gives the same samples (each read seeks).
    std::vector<float> middle(300);
    // This read follows reads at the end and outside the file, yet must return exactly samples
    // 1234 to 1533.
    channel.copySamples(middle.data(), 1234, 300);
    EXPECT_EQ(middle, std::vector<float>(lanes[1].begin() + 1234, lanes[1].begin() + 1534));
}

TEST(SystemChannel, EmptyRecordingReadsAsSilence) {
    TemporaryDirectory directory;
    // Two empty lanes still form a valid recording of zero samples.
    test::writeWav(directory / "empty.wav", test::WavEncoding::int16, 16000, {{}, {}});
    SystemChannel channel(directory / "empty.wav");
    EXPECT_EQ(channel.sampleCount(), 0);
    std::vector<float> samples(8, 3.0f);
    channel.copySamples(samples.data(), 0, 8);
    EXPECT_EQ(samples, std::vector<float>(8, 0.0f));
}

// Six seconds is 96000 frames per lane. One sequential decode of the whole lane is the reference
// for every seeked read.
TEST(SystemChannel, SeekedReadsOfAnM4aMatchASequentialDecodeFromConcurrentCallers) {
    TemporaryDirectory directory;
    const std::size_t frames = 16000 * 6;
    std::vector<float> microphone = test::sine(frames, 440.0, 16000.0, 0.5f);
    std::vector<float> system = test::sine(frames, 180.0, 16000.0, 0.4f);
    test::writeM4a(directory / "r.m4a", {microphone, system});
    SystemChannel channel(directory / "r.m4a");
    ASSERT_EQ(channel.sampleCount(), static_cast<std::int64_t>(frames));

    std::vector<float> whole(frames);
    channel.copySamples(whole.data(), 0, static_cast<std::int64_t>(frames));
    // The system lane, not the microphone: a 180 Hz sine at 0.4 peak (past
    // the encoder's onset transient).
    float peak = 0.0f;
    // The first 8000 samples, half a second, are left out of the peak. A peak within 0.05 of 0.4
    // rules out the 0.5 microphone lane.
    for (std::size_t i = 8000; i < frames; ++i) {
        peak = std::max(peak, std::fabs(whole[i]));
    }
    EXPECT_NEAR(peak, 0.4f, 0.05f);

    // Six threads each read 4000 samples at their own offset three times over one shared channel.
    // The reads must come out the same despite interleaved seeks.
    const std::int64_t offsets[] = {50000, 1, 70001, 16000, 88000, 31999};
    std::vector<std::thread> readers;
    std::vector<std::vector<float>> results(std::size(offsets), std::vector<float>(4000));
    for (std::size_t k = 0; k < std::size(offsets); ++k) {
        readers.emplace_back([&, k] {
            for (int round = 0; round < 3; ++round) {
                channel.copySamples(results[k].data(), offsets[k], 4000);
            }
        });
    }
    for (auto& reader : readers) {
        reader.join();
    }
    for (std::size_t k = 0; k < std::size(offsets); ++k) {
        const auto offset = static_cast<std::size_t>(offsets[k]);
        // Compares against the reference up to the end of the lane and zeros past it. Offset
        // 88000, for example, has 8000 frames left, so all 4000 come from the reference.
        const std::size_t available = std::min<std::size_t>(4000, frames - offset);
        for (std::size_t i = 0; i < 4000; ++i) {
            // Exact float equality: a seeked decode must be bit-identical to the sequential one.
            ASSERT_EQ(results[k][i], i < available ? whole[offset + i] : 0.0f) << offsets[k] << " + " << i;
        }
    }
}

TEST(SystemChannel, SilentSystemLaneStaysSilentUnderALoudMicrophone) {
    TemporaryDirectory directory;
    const std::size_t frames = 16000 * 2;
    test::writeM4a(directory / "r.m4a", {test::sine(frames, 300.0, 16000.0, 0.8f), std::vector<float>(frames)});
    SystemChannel channel(directory / "r.m4a");
    // Prefilled with 1.0, so an unwritten sample also fails. Every sample must stay below 1e-3
    // even with a 0.8-peak tone on channel 0.
    std::vector<float> samples(frames, 1.0f);
    channel.copySamples(samples.data(), 0, static_cast<std::int64_t>(frames));
    for (float v : samples) {
        ASSERT_LT(std::fabs(v), 1e-3f);
    }
}

}  // namespace
}  // namespace korvane
