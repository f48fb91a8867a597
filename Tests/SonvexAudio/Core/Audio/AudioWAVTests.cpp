/*
 * Checks AudioWAV::data, which encodes floats as mono 16-bit PCM after a 44-byte header. Samples
 * are scaled by 32767, can optionally be normalised to the peak, and rates the header cannot store
 * are refused. The helpers decode little-endian fields from the returned bytes.
 * AudioConverterError's messages and kind are also checked.
 */
#include "SonvexAudio/Core/Audio/AudioConverterError.hpp"
#include "SonvexAudio/Core/Audio/AudioWAV.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

namespace sonvex {
namespace {

std::uint32_t u32(const std::vector<std::byte>& b, std::size_t at) {
    std::uint32_t v = 0;
    // Builds from the highest byte down, so the byte at `at` ends up lowest: little-endian.
    for (int i = 3; i >= 0; --i) {
        v = v << 8 | std::to_integer<std::uint32_t>(b[at + static_cast<std::size_t>(i)]);
    }
    return v;
}
std::uint16_t u16(const std::vector<std::byte>& b, std::size_t at) {
    return static_cast<std::uint16_t>(std::to_integer<unsigned>(b[at]) | std::to_integer<unsigned>(b[at + 1]) << 8);
}
std::string tag(const std::vector<std::byte>& b, std::size_t at) {
    return std::string(reinterpret_cast<const char*>(b.data() + at), 4);
}
std::vector<std::int16_t> samplesOf(const std::vector<std::byte>& b) {
    std::vector<std::int16_t> out;
    // Sample data begins right after the 44-byte header; a trailing odd byte is ignored.
    for (std::size_t i = 44; i + 1 < b.size(); i += 2) {
        out.push_back(static_cast<std::int16_t>(u16(b, i)));
    }
    return out;
}

TEST(AudioWAV, HeaderAndSamples) {
    const std::vector<float> input = {0.5f, -2.0f, 1.0f};
    const auto plain = AudioWAV::data(input, 16000, false);
    // 44 header bytes plus 3 samples × 2 bytes; the RIFF size at offset 4 counts everything after
    // the first 8 bytes, 50 - 8 = 42.
    ASSERT_EQ(plain.size(), 50u);
    EXPECT_EQ(tag(plain, 0), "RIFF");
    EXPECT_EQ(u32(plain, 4), 42u);
    EXPECT_EQ(tag(plain, 8), "WAVE");
    EXPECT_EQ(tag(plain, 12), "fmt ");
    EXPECT_EQ(u32(plain, 16), 16u);
    // Format 1 (PCM), 1 channel, 16000 Hz, byte rate 16000 × 2 = 32000, block align 2, 16 bits,
    // then 6 data bytes.
    EXPECT_EQ(u16(plain, 20), 1u);
    EXPECT_EQ(u16(plain, 22), 1u);
    EXPECT_EQ(u32(plain, 24), 16000u);
    EXPECT_EQ(u32(plain, 28), 32000u);
    EXPECT_EQ(u16(plain, 32), 2u);
    EXPECT_EQ(u16(plain, 34), 16u);
    EXPECT_EQ(tag(plain, 36), "data");
    EXPECT_EQ(u32(plain, 40), 6u);
    // Samples scale by 32767 and truncate: 0.5 → 16383.5 → 16383; -2.0 clips to -32767, not
    // -32768.
    EXPECT_EQ(samplesOf(plain), (std::vector<std::int16_t>{16383, -32767, 32767}));

    const auto normalised = AudioWAV::data(input, 16000, true);
    // Normalising divides by the peak magnitude 2.0: 0.25 × 32767 → 8191, -1.0 → -32767, 0.5 →
    // 16383.
    EXPECT_EQ(samplesOf(normalised), (std::vector<std::int16_t>{8191, -32767, 16383}));

    // With no samples only the header remains: RIFF size 36, data size 0.
    const auto empty = AudioWAV::data({}, 16000, true);
    ASSERT_EQ(empty.size(), 44u);
    EXPECT_EQ(u32(empty, 4), 36u);
    EXPECT_EQ(u32(empty, 40), 0u);
}

TEST(AudioWAV, UnusualValues) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<float> input = {nan, -0.99999f, 1e-9f, 0.0f};
    // NaN becomes 32767; -0.99999 × 32767 ≈ -32766.7 truncates toward zero to -32766; 1e-9 becomes
    // 0.
    EXPECT_EQ(samplesOf(AudioWAV::data(input, 8000.9, false)), (std::vector<std::int16_t>{32767, -32766, 0, 0}));
    // An all-zero signal is not scaled.
    EXPECT_EQ(samplesOf(AudioWAV::data(std::vector<float>{0.0f, 0.0f}, 16000, true)),
              (std::vector<std::int16_t>{0, 0}));
    // The rate is truncated to whole samples per second.
    EXPECT_EQ(u32(AudioWAV::data(input, 8000.9, false), 24), 8000u);
}

TEST(AudioWAV, RejectsRatesTheHeaderCannotHold) {
    // Negative, 2^31, infinite and NaN rates throw, while the largest signed 32-bit value is
    // accepted.
    for (double rate :
         {-1.0, 2147483648.0, std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
        EXPECT_THROW(AudioWAV::data(std::vector<float>{0.0f}, rate, false), std::invalid_argument) << rate;
    }
    EXPECT_NO_THROW(AudioWAV::data(std::vector<float>{0.0f}, 2147483647.0, false));
}

TEST(AudioConverterError, Descriptions) {
    // Without a detail, conversionFailed reports "Unknown error"; the copy failure prints its
    // status code in decimal.
    EXPECT_STREQ(AudioConverterError::conversionFailed().what(), "Audio conversion failed: Unknown error");
    EXPECT_STREQ(AudioConverterError::conversionFailed("disk on fire").what(), "Audio conversion failed: disk on fire");
    EXPECT_STREQ(AudioConverterError::sampleBufferCopyFailed(-12731).what(),
                 "Failed to copy samples from CMSampleBuffer (status: -12731)");
    EXPECT_STREQ(AudioConverterError::failedToCreateConverter().what(), "Failed to create audio converter");
    EXPECT_STREQ(AudioConverterError::failedToCreateBuffer().what(), "Failed to create conversion buffer");
    EXPECT_STREQ(AudioConverterError::sampleBufferFormatMissing().what(),
                 "Sample buffer is missing a valid audio format description.");
    EXPECT_STREQ(AudioConverterError::failedToCreateSourceFormat().what(),
                 "Failed to create a source audio format description for CMSampleBuffer.");
    EXPECT_EQ(AudioConverterError::failedToCreateBuffer().kind(), AudioConverterError::Kind::failedToCreateBuffer);
}

}  // namespace
}  // namespace sonvex
