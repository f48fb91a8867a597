/*
 * Checks AudioConverter, which turns audio files, PCM buffers, plain sample arrays and captured
 * sample buffers into mono float samples at a target rate, 16 kHz unless forSampleRate picks
 * another. Buffers of one or two channels go through the platform resampler; three or more
 * channels are averaged to mono and resampled by linear interpolation. Fixtures write WAV, AAC and
 * FLAC files into temporary folders, and toneLevel measures whether a test tone survived. Failures
 * arrive as the reader's MediaError, as std::system_error from a write handle, or as
 * AudioConverterError with a kind naming the failed step.
 */
#include "SonvexAudio/Core/Audio/AudioConverter.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <numbers>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include "Platform/CoreMedia/SampleBuffer.hpp"
#include "Platform/Media/AacFileWriter.hpp"
#include "Platform/Media/AudioFileReader.hpp"
#include "Platform/Media/MediaError.hpp"
#include "Platform/Media/PCMBuffer.hpp"
#include "SonvexAudio/Core/Audio/AudioConverterError.hpp"
#include "SonvexAudio/Core/Logging/AppLogger.hpp"
#include "Tests/Support/Log/LogCapture.hpp"
#include "Tests/Support/Media/MediaFixtures.hpp"

namespace sonvex {
namespace {

using korvane::test::TemporaryDirectory;
using korvane::test::WavEncoding;
using Quality = AudioConverter::ResamplerQuality;

using testing::LogCapture;

std::vector<float> sine(std::size_t count, double frequency, double rate, float amplitude = 0.5f) {
    // Defaults to amplitude 0.5, the amplitude toneLevel is later told to expect.
    return korvane::test::sine(count, frequency, rate, amplitude);
}

// Peak of the cross-correlation between `signal` and a sine of `frequency`,
// normalised so a clean sine of that frequency and amplitude gives about 1.
double toneLevel(const std::vector<float>& signal, double frequency, double rate, double amplitude,
                 std::size_t skip = 200) {
    // Projects the samples onto a cosine and a sine of the frequency. For a clean tone of
    // amplitude A over n samples, the length of (re, im) is about A·n/2, so the result is about 1:
    // with A = 0.5 and n = 1000, the length is about 250 and 2·250/1000/0.5 = 1. skip keeps the
    // first and last 200 samples out of the measure.
    double re = 0, im = 0;
    std::size_t n = 0;
    for (std::size_t i = skip; i + skip < signal.size(); ++i, ++n) {
        const double phase = 2 * std::numbers::pi * frequency * static_cast<double>(i) / rate;
        re += signal[i] * std::cos(phase);
        im += signal[i] * std::sin(phase);
    }
    return 2 * std::hypot(re, im) / static_cast<double>(n) / amplitude;
}

TEST(AudioConverter, FilesBecomeMonoFloatAtTheTargetRate) {
    TemporaryDirectory folder;
    struct Case {
        std::string name;
        std::function<std::filesystem::path()> make;
        std::size_t expectedLength;
    };
    // Expected lengths are duration × 16000. 88200 frames at 44.1 kHz are 2 s, giving 32000; 72000
    // at 48 kHz are 1.5 s, giving 24000; the 8 kHz file grows from 8000 to 16000.
    const std::vector<Case> cases = {
        {"44.1 kHz stereo m4a",
         [&] {
             const auto path = folder / "stereo.m4a";
             platform::AacFileWriter writer(path, {44100, 2, 128000});
             const auto left = sine(88200, 440, 44100);
             const auto right = sine(88200, 440, 44100);
             const float* channels[] = {left.data(), right.data()};
             writer.write(channels, left.size());
             writer.close();
             return path;
         },
         32000},
        {"48 kHz mono float WAV",
         [&] {
             const auto path = folder / "mono48.wav";
             korvane::test::writeWav(path, WavEncoding::float32, 48000, {sine(72000, 440, 48000)});
             return path;
         },
         24000},
        {"8-bit WAV at 8 kHz",
         [&] {
             const auto path = folder / "u8.wav";
             korvane::test::writeWav(path, WavEncoding::uint8, 8000, {sine(8000, 440, 8000)});
             return path;
         },
         16000},
        {"24-bit WAV at 22.05 kHz",
         [&] {
             const auto path = folder / "s24.wav";
             korvane::test::writeWav(path, WavEncoding::int24, 22050, {sine(22050, 440, 22050)});
             return path;
         },
         16000},
        {"6-channel WAV at 48 kHz",
         [&] {
             const auto path = folder / "six.wav";
             // All six channels carry the same tone, so the mono result must still measure near
             // full level.
             std::vector<std::vector<float>> channels(6, sine(48000, 440, 48000));
             korvane::test::writeWav(path, WavEncoding::int16, 48000, channels);
             return path;
         },
         16000},
    };
    const AudioConverter converter;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = converter.resampleAudioFile(c.make());
        // The length may be off by one sample from rounding in the rate conversion.
        EXPECT_NEAR(static_cast<double>(result.size()), static_cast<double>(c.expectedLength), 1.0);
        // The tone survives: 8-bit and AAC coding leave a little noise.
        EXPECT_NEAR(toneLevel(result, 440, 16000, 0.5), 1.0, 0.05);
    }
}

TEST(AudioConverter, Mono16kFilesAreReadWithoutResampling) {
    TemporaryDirectory folder;
    const auto path = folder / "mono16.wav";
    korvane::test::writeWav(path, WavEncoding::int16, 16000, {{0.5f, -1.0f, 0.25f, 0.0f}});
    // Exact equality for every quality setting means a file already in the target format comes
    // back sample for sample.
    for (auto quality : {Quality::fast, Quality::balanced, Quality::best}) {
        const auto result = AudioConverter(std::nullopt, quality).resampleAudioFile(path);
        EXPECT_EQ(result, (std::vector<float>{0.5f, -1.0f, 0.25f, 0.0f}));
    }
}

// Both the text file and the missing file throw the reader's MediaError itself, not an
// AudioConverterError.
TEST(AudioConverter, NonAudioFileFailsWithTheReadersError) {
    TemporaryDirectory folder;
    const auto path = folder / "notes.wav";
    std::ofstream(path) << "these are not the samples you are looking for";
    EXPECT_THROW(AudioConverter().resampleAudioFile(path), platform::MediaError);
    EXPECT_THROW(AudioConverter().resampleAudioFile(folder / "missing.m4a"), platform::MediaError);
}

TEST(AudioConverter, ADamagedLastBlockEndsTheFileEarly) {
    // A FLAC file cut short decodes until the damaged frame. When the frames
    // still unread fit into one block (one second), the conversion ends there
    // with a warning; a longer damaged stretch fails with the reader's error.
    TemporaryDirectory folder;
    const auto wav = folder / "tone.wav";
    korvane::test::writeWav(wav, WavEncoding::int16, 44100, {sine(44100 * 3, 440, 44100)});
    const auto flac = folder / "tone.flac";
    // Needs ffmpeg on the path; the test stops here if the tool fails.
    ASSERT_EQ(
        korvane::test::runTool({"ffmpeg", "-y", "-loglevel", "quiet", "-i", wav.string(), flac.string()}).exitCode, 0);
    const auto size = std::filesystem::file_size(flac);
    // Copies the FLAC and drops the given number of bytes from its end, leaving the original
    // intact for the next cut.
    auto cut = [&](std::uintmax_t bytes) {
        const auto path = folder / ("cut" + std::to_string(bytes) + ".flac");
        std::filesystem::copy_file(flac, path);
        std::filesystem::resize_file(path, size - bytes);
        return path;
    };

    LogCapture log;
    // Losing 1000 bytes leaves a short damaged tail: more than 1 s of the 3 s tone survives, but
    // less than the full 48000 samples.
    const auto shortened = AudioConverter().resampleAudioFile(cut(1000));
    EXPECT_GT(shortened.size(), 16000u);
    EXPECT_LT(shortened.size(), 48000u);
    bool warned = false;
    for (const auto& line : log.messages("AudioConverter")) {
        // The frame count in the middle of the warning is not fixed here, so only its start and
        // end are matched.
        warned = warned || (line.rfind("Read failed ", 0) == 0 &&
                            line.ends_with(" frames before the estimated end; treating it as end of file"));
    }
    EXPECT_TRUE(warned);

    // With half the file gone, more than one block is left unread, so the read error is thrown
    // instead.
    EXPECT_THROW(AudioConverter().resampleAudioFile(cut(size / 2)), platform::MediaError);
}

TEST(AudioConverter, ConvertFileWritesRawFloatsAndCounts) {
    TemporaryDirectory folder;
    const auto wav = folder / "in.wav";
    korvane::test::writeWav(wav, WavEncoding::int16, 44100, {sine(44100 * 3 + 17, 300, 44100)});
    const AudioConverter converter;
    platform::AudioFileReader reader(wav);
    const auto rawPath = folder / "out.raw";
    // Truncated on open, so the file holds only this conversion's output.
    const int fd = ::open(rawPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    // Starting at 5 shows that count is added to, not overwritten: it must end at 5 plus the
    // number of samples written.
    std::int64_t count = 5;  // the converter adds to what is there
    converter.convertFile(reader, fd, count);
    ::close(fd);
    // The written samples must equal resampleAudioFile's output for the same file, sample for
    // sample.
    const auto expected = converter.resampleAudioFile(wav);
    EXPECT_EQ(count, 5 + static_cast<std::int64_t>(expected.size()));
    std::ifstream in(rawPath, std::ios::binary);
    std::vector<float> written(expected.size());
    // Raw 32-bit floats with no header, four bytes per sample; gcount confirms the file holds the
    // whole run.
    in.read(reinterpret_cast<char*>(written.data()), static_cast<std::streamsize>(written.size() * 4));
    EXPECT_EQ(in.gcount(), static_cast<std::streamsize>(written.size() * 4));
    EXPECT_EQ(written, expected);

    // A handle that cannot be written fails with the handle's error.
    platform::AudioFileReader again(wav);
    std::int64_t none = 0;
    const int readOnly = ::open(rawPath.c_str(), O_RDONLY);
    // Writing to a read-only descriptor throws std::system_error, and count stays 0.
    EXPECT_THROW(converter.convertFile(again, readOnly, none), std::system_error);
    ::close(readOnly);
    EXPECT_EQ(none, 0);
}

TEST(AudioConverter, BuffersOfOneOrTwoChannelsUseThePlatformResampler) {
    const AudioConverter converter;
    auto mono16 = platform::PCMBuffer::mono(sine(1000, 440, 16000), 16000);
    // Mono at 16 kHz passes through unchanged, compared exactly.
    EXPECT_EQ(converter.resampleBuffer(mono16), sine(1000, 440, 16000));

    const auto mono48 = platform::PCMBuffer::mono(sine(48000, 440, 48000), 48000);
    const auto converted = converter.resampleBuffer(mono48);
    EXPECT_NEAR(static_cast<double>(converted.size()), 16000, 1);
    EXPECT_NEAR(toneLevel(converted, 440, 16000, 0.5), 1.0, 0.02);

    // Tone on the left, silence on the right: 4800 frames at 48 kHz, 0.1 s, become about 1600.
    platform::PCMBuffer stereo(2, 4800, 48000);
    stereo.setFrameLength(4800);
    const auto tone = sine(4800, 1000, 48000);
    std::copy(tone.begin(), tone.end(), stereo.channel(0));
    std::fill_n(stereo.channel(1), 4800, 0.0f);
    EXPECT_NEAR(static_cast<double>(converter.resampleBuffer(stereo).size()), 1600, 1);

    // Capacity for 16 frames but no frame length set, so there is nothing to convert.
    platform::PCMBuffer empty(1, 16, 48000);
    EXPECT_TRUE(converter.resampleBuffer(empty).empty());
}

TEST(AudioConverter, BuffersOfThreeOrMoreChannelsAreAveragedAndResampledLinearly) {
    const AudioConverter converter;
    auto fill = [](int channels, std::size_t frames, double rate, auto value) {
        // value(c, i) supplies every sample, so each case states its channels as a formula.
        platform::PCMBuffer buffer(channels, frames, rate);
        buffer.setFrameLength(frames);
        for (int c = 0; c < channels; ++c) {
            for (std::size_t i = 0; i < frames; ++i) {
                buffer.channel(c)[i] = value(c, i);
            }
        }
        return buffer;
    };
    // Four constant channels of 0.1 to 0.4 average to 0.25 at every sample, and at 16 kHz no
    // resampling changes that.
    const auto quad16 = fill(4, 100, 16000, [](int c, std::size_t) { return 0.1f * static_cast<float>(c + 1); });
    for (float v : converter.resampleBuffer(quad16)) {
        ASSERT_NEAR(v, 0.25f, 1e-7f);
    }
    const auto quad32 = fill(4, 1000, 32000, [](int c, std::size_t) { return 0.1f * static_cast<float>(c + 1); });
    // 32 kHz to 16 kHz halves 1000 frames to 500.
    EXPECT_EQ(converter.resampleBuffer(quad32).size(), 500u);

    // Three channels of 10 frames at 48 kHz: samples at positions 0, 3 and 6.
    const auto triple =
        fill(3, 10, 48000, [](int c, std::size_t i) { return static_cast<float>(i) + (c == 0 ? 3.0f : 0.0f); });
    // Channel 0 holds i + 3 and the others i, so the mean is i + 1. The step is 48000/16000 = 3,
    // giving trunc(10/3) = 3 outputs at positions 0, 3 and 6, hence 1, 4 and 7.
    EXPECT_EQ(converter.resampleBuffer(triple), (std::vector<float>{1.0f, 4.0f, 7.0f}));

    // Fractional positions interpolate: 44.1 kHz to 16 kHz, step 2.75625.
    const auto ramp = fill(3, 12, 44100, [](int, std::size_t i) { return static_cast<float>(i); });
    const auto resampled = converter.resampleBuffer(ramp);
    ASSERT_EQ(resampled.size(), 4u);  // trunc(12 / 2.75625)
    for (std::size_t i = 0; i < resampled.size(); ++i) {
        // On a ramp, linear interpolation returns the position itself, so output i equals 2.75625
        // · i, e.g. 8.26875 for i = 3.
        EXPECT_NEAR(resampled[i], 2.75625 * static_cast<double>(i), 1e-5);
    }
}

TEST(AudioConverter, RunsHandedToASinkMatchTheConvertedBuffer) {
    const AudioConverter converter;
    // Puts the same 700 Hz tone on every channel.
    auto buffer = [](int channels, std::size_t frames, double rate) {
        platform::PCMBuffer made(channels, frames, rate);
        made.setFrameLength(frames);
        const auto tone = sine(frames, 700, rate);
        for (int c = 0; c < channels; ++c) std::copy(tone.begin(), tone.end(), made.channel(c));
        return made;
    };
    // In the target format, through the resampler (one and two channels,
    // long enough for several resampler blocks), averaged, and empty.
    const platform::PCMBuffer cases[] = {buffer(1, 1600, 16000), buffer(1, 48000, 48000), buffer(2, 4410, 44100),
                                         buffer(3, 960, 48000), buffer(1, 0, 48000)};
    // The callback form must deliver runs whose concatenation equals the vector form's result. The
    // leading -1 shows the runs are appended after existing content, and for the empty buffer
    // nothing follows it.
    for (const auto& input : cases) {
        SCOPED_TRACE(std::to_string(input.channelCount()) + " channels at " + std::to_string(input.sampleRate()));
        std::vector<float> appended{-1.0f};
        converter.resampleBuffer(
            input, [&](std::span<const float> run) { appended.insert(appended.end(), run.begin(), run.end()); });
        std::vector<float> expected{-1.0f};
        const auto converted = converter.resampleBuffer(input);
        expected.insert(expected.end(), converted.begin(), converted.end());
        EXPECT_EQ(appended, expected);
    }

    // The platform resampler works in whole frames per second.
    platform::PCMBuffer unusable(1, 16, 44100.5);
    unusable.setFrameLength(16);
    // A fractional rate must throw before any run reaches the sink.
    bool delivered = false;
    EXPECT_THROW(converter.resampleBuffer(unusable, [&](std::span<const float>) { delivered = true; }),
                 AudioConverterError);
    EXPECT_FALSE(delivered);
}

TEST(AudioConverter, ArraysAreResampledInChunks) {
    const AudioConverter converter;
    // Empty input gives empty output, and input already at 16 kHz comes back identical.
    EXPECT_TRUE(converter.resample({}, 44100).empty());
    const auto same = sine(777, 100, 16000);
    EXPECT_EQ(converter.resample(same, 16000), same);

    // Longer than one 2^20-sample chunk: the seam must not show.
    const std::size_t count = 1048576 + 48000;
    const auto long48 = sine(count, 440, 48000);
    const auto result = converter.resample(long48, 48000);
    EXPECT_NEAR(static_cast<double>(result.size()), static_cast<double>(count) / 3, 1);
    const auto reference = sine(result.size(), 440, 16000);
    // Compare around the seam at input sample 2^20 (output ~349525), allowing
    // for the resampler's constant delay by matching the best lag.
    double best = 1e9;
    // For each lag from -40 to 40, the worst error over 1000 outputs around the seam is taken, and
    // the best lag must stay under 0.01. A constant delay passes this check, but a glitch at the
    // seam does not.
    for (int lag = -40; lag <= 40; ++lag) {
        double worst = 0;
        for (std::size_t i = 349000; i < 350000; ++i) {
            worst = std::max(worst, std::abs(static_cast<double>(result[i]) -
                                             reference[static_cast<std::size_t>(static_cast<long>(i) + lag)]));
        }
        best = std::min(best, worst);
    }
    EXPECT_LT(best, 0.01);

    // The platform resampler works in whole frames per second.
    try {
        converter.resample(same, 44100.5);
        ADD_FAILURE() << "resampled from a fractional rate";
    } catch (const AudioConverterError& error) {
        // A fractional source rate fails when the converter is created.
        EXPECT_EQ(error.kind(), AudioConverterError::Kind::failedToCreateConverter);
    }
}

TEST(AudioConverter, ArraysFromRatesThatMakeNoFormatFailWithTheConvertersError) {
    const AudioConverter converter;
    const auto samples = sine(1000, 100, 16000);
    using Kind = AudioConverterError::Kind;
    // Each rate is paired with the error kind it must raise. The last row's chunk of 1048576
    // samples at 1 Hz would need 1048576 × 16000 output frames, about 1.68e10.
    const struct {
        double rate;
        std::size_t count;
        Kind kind;
    } cases[] = {
        {std::nan(""), 1000, Kind::failedToCreateSourceFormat},
        {std::numeric_limits<double>::infinity(), 1000, Kind::failedToCreateSourceFormat},
        {0, 1000, Kind::failedToCreateSourceFormat},
        {-16000, 1000, Kind::failedToCreateSourceFormat},
        {1e-300, 1000, Kind::failedToCreateSourceFormat},
        {0.5, 1000, Kind::failedToCreateSourceFormat},
        // One frame per second is a format, but a chunk of it at 16 kHz needs
        // more frames than a platform buffer holds.
        {1, 1048576, Kind::failedToCreateBuffer},
    };
    // A call that returns without throwing is itself a failure.
    for (const auto& c : cases) {
        const std::vector<float> input(c.count, 0.25f);
        try {
            converter.resample(input, c.rate);
            ADD_FAILURE() << "resampled from " << c.rate << " Hz";
        } catch (const AudioConverterError& error) {
            EXPECT_EQ(error.kind(), c.kind) << c.rate;
        }
    }
}

TEST(AudioConverter, SampleBuffers) {
    const AudioConverter converter;
    try {
        // A buffer with no format description fails with a fixed message.
        converter.resampleSampleBuffer(platform::SampleBuffer(std::nullopt, {}, 0));
        ADD_FAILURE() << "converted a buffer without format";
    } catch (const AudioConverterError& error) {
        EXPECT_STREQ(error.what(), "Sample buffer is missing a valid audio format description.");
    }

    // Interleaved Int16 stereo at 32 kHz.
    std::vector<std::byte> bytes;
    // Interleaved little-endian Int16 frames, low byte pushed first: left 16384 and right -16384,
    // which read back as 0.5 and -0.5 (16384 / 32768).
    for (int i = 0; i < 3200; ++i) {
        for (std::int16_t v : {std::int16_t(16384), std::int16_t(-16384)}) {
            bytes.push_back(std::byte(static_cast<std::uint16_t>(v) & 0xFF));
            bytes.push_back(std::byte(static_cast<std::uint16_t>(v) >> 8));
        }
    }
    const platform::StreamDescription int16Stereo{32000, 2, platform::StreamDescription::SampleFormat::int16, true};
    const platform::SampleBuffer captured(int16Stereo, bytes, 3200);
    const auto pcm = converter.extractAVAudioPCMBuffer(captured);
    EXPECT_EQ(pcm.channelCount(), 2);
    EXPECT_EQ(pcm.frameLength(), 3200u);
    EXPECT_EQ(pcm.channel(0)[10], 0.5f);
    EXPECT_EQ(pcm.channel(1)[10], -0.5f);
    // 3200 frames at 32 kHz, 0.1 s, become about 1600 at 16 kHz.
    EXPECT_NEAR(static_cast<double>(converter.resampleSampleBuffer(captured).size()), 1600, 1);

    // 100 bytes cannot hold 3200 stereo Int16 frames (12800 bytes), so copying fails, and the
    // message carries the platform status.
    const platform::SampleBuffer truncated(int16Stereo, std::vector<std::byte>(100), 3200);
    try {
        converter.resampleSampleBuffer(truncated);
        ADD_FAILURE() << "converted a truncated buffer";
    } catch (const AudioConverterError& error) {
        EXPECT_EQ(error.kind(), AudioConverterError::Kind::sampleBufferCopyFailed);
        EXPECT_EQ(std::string(error.what()), "Failed to copy samples from CMSampleBuffer (status: " +
                                                 std::to_string(platform::SampleBuffer::statusDataTooShort) + ")");
    }

    // A format with zero channels is refused when the PCM buffer is built.
    const platform::SampleBuffer noChannels(
        platform::StreamDescription{16000, 0, platform::StreamDescription::SampleFormat::float32, true}, {}, 0);
    try {
        converter.extractAVAudioPCMBuffer(noChannels);
        ADD_FAILURE() << "made a buffer without channels";
    } catch (const AudioConverterError& error) {
        EXPECT_EQ(error.kind(), AudioConverterError::Kind::failedToCreateSourceFormat);
    }
}

// Debug lines appear only when the third constructor argument is true. Messages print rates with
// one decimal and ratios at full precision: 1000/3000 shows as 0.3333333333333333, and 8 kHz up to
// 16 kHz shows as 2.0.
TEST(AudioConverter, DebugLines) {
    LogCapture log;
    const AudioConverter quiet;
    const AudioConverter chatty(std::nullopt, Quality::balanced, true);
    platform::PCMBuffer six(6, 4800, 48000);
    six.setFrameLength(4800);
    quiet.resampleBuffer(six);
    EXPECT_TRUE(log.lines().empty());
    chatty.resampleBuffer(six);
    EXPECT_TRUE(log.contains("Manual resampling: 6 channels → mono, 48000.0Hz → 16000.0Hz", "AudioConverter"));
    chatty.resample(std::vector<float>(3000, 0.0f), 48000);
    EXPECT_TRUE(
        log.contains("Audio resample: 3000 samples → 1000 samples, ratio: 0.3333333333333333", "AudioConverter"));
    chatty.resampleBuffer(platform::PCMBuffer::mono(std::vector<float>(4800, 0.0f), 8000));
    EXPECT_TRUE(log.contains("Audio conversion: 4800 samples → 9600 samples, ratio: 2.0", "AudioConverter"));
}

// forSampleRate rejects zero and negative targets with std::invalid_argument. A valid rate gives a
// mono target format, and 16000 samples at 16 kHz become about 8000.
TEST(AudioConverter, TargetRateMustBePositive) {
    EXPECT_THROW(AudioConverter::forSampleRate(0), std::invalid_argument);
    EXPECT_THROW(AudioConverter::forSampleRate(-8000), std::invalid_argument);
    const auto converter = AudioConverter::forSampleRate(8000, Quality::best);
    EXPECT_EQ(converter.targetFormat(), (AudioConverter::Format{8000, 1}));
    EXPECT_NEAR(static_cast<double>(converter.resample(sine(16000, 440, 16000), 16000).size()), 8000, 1);
}

}  // namespace
}  // namespace sonvex
