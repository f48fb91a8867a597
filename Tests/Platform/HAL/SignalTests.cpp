/*
 * Checks how a signal description renders audio: tone, noise, silence and WAV-file signals are
 * mixed into a float buffer at a chosen rate, from a frame index that fixes the moment in world
 * time. A helper writes small 16-bit WAV files with known sample values, so file playback, mono
 * downmix, looping, gain and resampling can be checked by number. Unreadable files must fail when
 * the Signal is built.
 */
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "Platform/HAL/Signal.hpp"
#include "Platform/HAL/World.hpp"

namespace {

using namespace platform::hal;

// Mixes count mono frames into a zeroed buffer, so the result is the signal alone; first is the
// frame index where rendering starts.
std::vector<float> render(const SignalDescription& desc, std::size_t count, double rate, std::uint64_t first) {
    std::vector<float> out(count, 0.0f);
    Signal(desc).mix(out.data(), count, 1, rate, first);
    return out;
}

// A 16-bit WAV file of `frames` frames; channel c of frame f holds (f + 1) * 100 * (c + 1).
std::filesystem::path writeWav(const std::string& name, std::uint16_t channels, std::uint32_t rate,
                               std::uint32_t frames) {
    // The pid in the file name keeps parallel test processes from sharing a file.
    auto path = std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()) + ".wav");
    std::ofstream out(path, std::ios::binary);
    auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    // The header fields follow the 44-byte PCM WAV layout: for 2 channels at 8000 Hz and 4 frames,
    // data is 16 bytes, the RIFF size 36 + 16 = 52, the byte rate 32000 and the block align 4.
    std::uint32_t dataBytes = frames * channels * 2;
    out.write("RIFF", 4);
    u32(36 + dataBytes);
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(channels);
    u32(rate);
    u32(rate * channels * 2);
    u16(static_cast<std::uint16_t>(channels * 2));
    u16(16);
    out.write("data", 4);
    u32(dataBytes);
    for (std::uint32_t f = 0; f < frames; ++f) {
        for (std::uint16_t c = 0; c < channels; ++c) {
            u16(static_cast<std::uint16_t>((f + 1) * 100 * (c + 1)));
        }
    }
    return path;
}

TEST(Signal, ToneIsAFunctionOfTimeAtAnyRate) {
    auto tone = SignalDescription::tone(1000, 0.5);
    // Both renders start at the same instant, 10 s in (480000 / 48000 and 160000 / 16000), so
    // sample i at 16 kHz must equal sample 3i at 48 kHz.
    auto at48k = render(tone, 96, 48000, 480000);  // 10 s into the world
    auto at16k = render(tone, 32, 16000, 160000);
    for (std::size_t i = 0; i < 32; ++i) {
        EXPECT_NEAR(at16k[i], at48k[i * 3], 1e-5) << i;
        // At 1000 Hz, 10 s is exactly 10000 cycles, so the phase there is zero and the plain sine
        // of i / 16000 applies.
        EXPECT_NEAR(at16k[i], 0.5 * std::sin(2 * std::numbers::pi * 1000.0 * double(i) / 16000.0), 1e-5);
    }
    // Mixing adds to what is there.
    std::vector<float> out(4, 1.0f);
    Signal(SignalDescription::silence()).mix(out.data(), 4, 1, 48000, 0);
    EXPECT_EQ(out, std::vector<float>(4, 1.0f));
}

TEST(Signal, NoiseIsBoundedAndRepeatable) {
    auto a = render(SignalDescription::noise(0.1, 7), 2000, 48000, 12345);
    auto b = render(SignalDescription::noise(0.1, 7), 1000, 48000, 13345);
    auto c = render(SignalDescription::noise(0.1, 8), 2000, 48000, 12345);
    // b starts 1000 frames after a, so it must match a's second half; noise is repeatable for a
    // seed and frame index, and another seed gives other values.
    EXPECT_TRUE(std::equal(b.begin(), b.end(), a.begin() + 1000));
    EXPECT_NE(a, c);
    double energy = 0;
    for (float v : a) {
        EXPECT_LE(std::fabs(v), 0.1f);
        energy += double(v) * v;
    }
    EXPECT_GT(energy / a.size(), 0.001);  // uniform in ±0.1 has mean square 0.0033
}

TEST(Signal, FileIsMixedToMonoLoopedAndResampled) {
    auto path = writeWav("signal-ramp", 2, 8000, 4);
    // Frames hold (100, 200), (200, 400), ...: their mean is 150 * (f + 1).
    auto unit = [](float v) { return v * 32768.0f; };
    auto looped = render(SignalDescription::file(path), 10, 8000, 0);
    // The four frames loop, so output frame 4 starts over at 150.
    const float expected[] = {150, 300, 450, 600, 150, 300, 450, 600, 150, 300};
    for (std::size_t i = 0; i < 10; ++i) {
        EXPECT_NEAR(unit(looped[i]), expected[i], 0.01) << i;
    }
    auto doubled = render(SignalDescription::file(path), 4, 16000, 0);  // halfway points interpolate
    // At 16 kHz each file frame spans two output frames: output 1 lies halfway between 150 and
    // 300, giving 225, and output 2 lands on file frame 1, which is 300.
    EXPECT_NEAR(unit(doubled[1]), 225, 0.01);
    EXPECT_NEAR(unit(doubled[2]), 300, 0.01);
    // No loop and gain 2, starting at frame 2: file frames 2 and 3 give 450 × 2 = 900 and 600 × 2
    // = 1200; after that the file has ended and nothing is added.
    auto once = render(SignalDescription::file(path, false, 2.0), 6, 8000, 2);
    EXPECT_NEAR(unit(once[0]), 900, 0.01);
    EXPECT_NEAR(unit(once[1]), 1200, 0.01);
    EXPECT_EQ(once[2], 0.0f);
    EXPECT_EQ(once[5], 0.0f);
    std::filesystem::remove(path);
}

TEST(Signal, UnreadableFilesAreWorldErrors) {
    auto missing = std::filesystem::temp_directory_path() / "no-such-signal.wav";
    // The file is read when the Signal is built, so both a missing file and a text file that only
    // starts with RIFF throw there.
    EXPECT_THROW(Signal(SignalDescription::file(missing)), WorldError);
    auto text = std::filesystem::temp_directory_path() / ("not-a-wav-" + std::to_string(::getpid()) + ".wav");
    std::ofstream(text) << "RIFF but not really a wave file";
    EXPECT_THROW(Signal(SignalDescription::file(text)), WorldError);
    std::filesystem::remove(text);
}

}  // namespace
