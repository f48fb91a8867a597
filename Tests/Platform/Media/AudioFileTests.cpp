/*
 * Checks AacFileWriter and AudioFileReader against each other and against the ffmpeg tools.
 * Written files must probe as AAC-LC stereo at 16 kHz and about 64 kb/s in an mp4 container, and
 * must read back with exactly the frames written, each signal in its own channel and place. The
 * reader must seek to any frame and decode exactly what a sequential read gives, and read WAV of
 * each common sample format and other compressed formats. Both must throw MediaError with the
 * expected codes. writeStereoAac and readAll are the shared write and read paths of most tests.
 */
#include "Platform/Media/AacFileWriter.hpp"
#include "Platform/Media/AudioFileReader.hpp"
#include "Platform/Media/MediaError.hpp"
#include "Tests/Support/Media/MediaFixtures.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <random>

namespace {

using korvane::test::TemporaryDirectory;
using korvane::test::WavEncoding;
using platform::AacFileWriter;
using platform::AudioFileReader;
using platform::MediaError;
using platform::PCMBuffer;

// Writes a two-channel file in chunks of varying size.
void writeStereoAac(const std::filesystem::path& path, const std::vector<float>& left,
                    const std::vector<float>& right) {
    // Feeds the writer chunks of 1, 10, 37, 118, 361… frames (chunk * 3 + 7), so its internal
    // 1024-frame blocks fill across writes of unequal size; the last chunk is cut to what remains.
    AacFileWriter writer(path);
    std::size_t offset = 0;
    std::size_t chunk = 1;
    while (offset < left.size()) {
        const std::size_t n = std::min(chunk, left.size() - offset);
        const float* channels[] = {left.data() + offset, right.data() + offset};
        writer.write(channels, n);
        offset += n;
        chunk = chunk * 3 + 7;
    }
    // framesWritten must already count every frame handed to write, before close flushes the
    // encoder.
    EXPECT_EQ(writer.framesWritten(), left.size());
    writer.close();
}

// Reads in blocks of `block` frames until a read returns 0, appending each channel's samples from
// the buffer; callers pick sizes such as 999 or 3 that split the decoder's frames unevenly.
std::vector<std::vector<float>> readAll(AudioFileReader& reader, std::size_t block) {
    std::vector<std::vector<float>> channels(static_cast<std::size_t>(reader.channelCount()));
    PCMBuffer buffer(reader.channelCount(), block, reader.sampleRate());
    while (reader.read(buffer, block) > 0) {
        for (int c = 0; c < reader.channelCount(); ++c) {
            auto samples = buffer.samples(c);
            channels[static_cast<std::size_t>(c)].insert(channels[static_cast<std::size_t>(c)].end(), samples.begin(),
                                                         samples.end());
        }
    }
    return channels;
}

TEST(AacFileWriter, WritesAacLcStereoAt16kHzAndAbout64kbps) {
    TemporaryDirectory directory;
    const auto path = directory / "noise.m4a";
    writeStereoAac(path, korvane::test::noise(80000, 0.3f, 1), korvane::test::noise(80000, 0.3f, 2));

    EXPECT_EQ(korvane::test::probeStream(path, "codec_name"), "aac");
    EXPECT_EQ(korvane::test::probeStream(path, "profile"), "LC");
    EXPECT_EQ(korvane::test::probeStream(path, "sample_rate"), "16000");
    EXPECT_EQ(korvane::test::probeStream(path, "channels"), "2");
    const auto bitRate = korvane::test::probeStream(path, "bit_rate");
    ASSERT_TRUE(bitRate.has_value());
    // Accepts 56 to 72 kb/s, since the reported rate of a short noise file varies around the
    // target.
    EXPECT_NEAR(std::stod(*bitRate), 64000, 8000);
    // ffprobe's format name is a list of names for the container family, so the check only looks
    // for "mp4" within it.
    const auto format = korvane::test::runTool({"ffprobe", "-v", "error", "-show_entries", "format=format_name", "-of",
                                                "default=noprint_wrappers=1:nokey=1", path.string()});
    EXPECT_NE(format.output.find("mp4"), std::string::npos);
}

TEST(AacFileWriter, LengthReadBackIsExactlyTheFramesWritten) {
    // The edit list hides the encoder's priming and the last frame's padding,
    // for lengths on and off the 1024-sample frame grid.
    TemporaryDirectory directory;
    // 1023, 1024 and 1025 sit just below, on and above one AAC frame; 1 is the smallest file, with
    // almost all padding.
    for (std::size_t frames : {1u, 1023u, 1024u, 1025u, 4096u, 48000u}) {
        const auto path = directory / ("len" + std::to_string(frames) + ".m4a");
        writeStereoAac(path, korvane::test::sine(frames, 440, 16000, 0.5f), std::vector<float>(frames, 0.0f));
        AudioFileReader reader(path);
        EXPECT_EQ(reader.length(), frames);
        EXPECT_EQ(reader.channelCount(), 2);
        EXPECT_EQ(reader.sampleRate(), 16000);
        const auto decoded = readAll(reader, 999);
        EXPECT_EQ(decoded[0].size(), frames);
        // A read at the end returns an empty buffer rather than failing.
        EXPECT_EQ(reader.read(1000).frameLength(), 0u);
    }
}

TEST(AacFileWriter, KeepsTheSignalInItsChannelAndInTime) {
    // A tone burst in the left channel only: it must decode at the same
    // place, in the same channel, without a shift by the encoder delay.
    TemporaryDirectory directory;
    const auto path = directory / "burst.m4a";
    // The tone occupies frames 12000 to 19999; the error check covers 13000 to 18999, keeping 1000
    // frames clear of each edge where the onset and end smear in the transform.
    std::vector<float> left(32000, 0.0f);
    const auto tone = korvane::test::sine(8000, 500, 16000, 0.5f);
    std::copy(tone.begin(), tone.end(), left.begin() + 12000);
    writeStereoAac(path, left, std::vector<float>(32000, 0.0f));

    AudioFileReader reader(path);
    const auto decoded = readAll(reader, 4096);
    double error = 0;
    for (std::size_t i = 13000; i < 19000; ++i) {
        error = std::max(error, static_cast<double>(std::abs(decoded[0][i] - left[i])));
    }
    EXPECT_LT(error, 0.05);
    float silentLeft = 0;
    float right = 0;
    for (std::size_t i = 0; i < 32000; ++i) {
        // Silence is checked only before 10000 and after 22000, leaving 2000 frames of margin
        // around the burst for pre-echo and decay.
        if (i < 10000 || i > 22000) {
            silentLeft = std::max(silentLeft, std::abs(decoded[0][i]));
        }
        right = std::max(right, std::abs(decoded[1][i]));
    }
    EXPECT_LT(silentLeft, 0.001f);
    // The right channel gets a looser bound than the left's silence, since stereo coding may leak
    // a little of the left into it.
    EXPECT_LT(right, 0.01f);
}

TEST(AacFileWriter, ReportsAFileThatCannotBeCreatedOrWritten) {
    TemporaryDirectory directory;
    try {
        // The constructor itself must throw, with openFailed and the missing folder's name in the
        // message.
        AacFileWriter writer(directory / "missing" / "x.m4a");
        FAIL() << "created a file in a missing directory";
    } catch (const MediaError& error) {
        EXPECT_EQ(error.code(), MediaError::Code::openFailed);
        EXPECT_NE(std::string(error.what()).find("missing"), std::string::npos);
    }

    // Every write fails on /dev/full; close must say so.
    const auto samples = korvane::test::noise(64000, 0.3f, 4);
    bool failed = false;
    try {
        // /dev/full opens but fails every write with ENOSPC; the error may surface in write or in
        // close, so both sit in the try and only the catch sets failed.
        AacFileWriter writer("/dev/full");
        const float* channels[] = {samples.data(), samples.data()};
        writer.write(channels, samples.size());
        writer.close();
    } catch (const MediaError& error) {
        failed = true;
        EXPECT_EQ(error.code(), MediaError::Code::encodeFailed);
    }
    EXPECT_TRUE(failed);
}

TEST(AacFileWriter, TakesPathsThatLookLikeUrls) {
    TemporaryDirectory directory;
    // A name starting with "http:" must be opened as a local file, not taken as a network address.
    const auto path = directory / "http:odd name.m4a";
    writeStereoAac(path, korvane::test::noise(2000, 0.1f, 5), korvane::test::noise(2000, 0.1f, 6));
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_EQ(AudioFileReader(path).length(), 2000u);
}

TEST(AudioFileReader, RandomReadsEqualTheSequentialDecode) {
    TemporaryDirectory directory;
    const auto path = directory / "random.m4a";
    // Twelve seconds plus 321 frames, so the end falls off the 1024-frame grid.
    const std::size_t frames = 16000 * 12 + 321;
    writeStereoAac(path, korvane::test::noise(frames, 0.4f, 8), korvane::test::sine(frames, 300, 16000, 0.4f));

    AudioFileReader sequential(path);
    ASSERT_EQ(sequential.length(), frames);
    const auto whole = readAll(sequential, 1600);
    ASSERT_EQ(whole[0].size(), frames);

    AudioFileReader reader(path);
    std::mt19937 generator(99);
    // Starts may equal frames itself, the end, where a read must return nothing.
    std::uniform_int_distribution<std::size_t> start(0, frames);
    std::uniform_int_distribution<std::size_t> count(1, 20000);
    // Fixed starts cover the first frame, both sides of the first frame boundary and the last two
    // positions.
    std::vector<std::size_t> starts = {0, 1, 1023, 1024, frames - 1, frames};
    for (int i = 0; i < 40; ++i) {
        starts.push_back(start(generator));
    }
    for (std::size_t at : starts) {
        reader.seek(at);
        EXPECT_EQ(reader.position(), at);
        const std::size_t wanted = count(generator);
        const auto buffer = reader.read(wanted);
        // A read is cut short at the end: it returns wanted frames or the frames - at left,
        // whichever is fewer.
        ASSERT_EQ(buffer.frameLength(), std::min(wanted, frames - at)) << at;
        for (int c = 0; c < 2; ++c) {
            for (std::size_t i = 0; i < buffer.frameLength(); ++i) {
                // Exact equality: decoding after a seek must prime the decoder so each sample
                // matches the sequential decode bit for bit.
                ASSERT_EQ(buffer.channel(c)[i], whole[static_cast<std::size_t>(c)][at + i])
                    << "seek " << at << " channel " << c << " frame " << i;
            }
        }
    }
    // A seek past the end leaves the position at the length.
    reader.seek(frames + 500);
    EXPECT_EQ(reader.position(), frames);
    EXPECT_EQ(reader.read(10).frameLength(), 0u);
}

TEST(AudioFileReader, ReadsWavOfEveryCommonSampleFormat) {
    struct Case {
        WavEncoding encoding;
        float tolerance;
    };
    // Each tolerance is about one quantization step of its format, e.g. 1/32768 for 16-bit;
    // float32 must come back exact.
    const Case cases[] = {
        {WavEncoding::uint8, 1.0f / 128}, {WavEncoding::int16, 1.0f / 32768}, {WavEncoding::int24, 1.0f / 8388608},
        {WavEncoding::int32, 1e-7f},      {WavEncoding::float32, 0},
    };
    const std::vector<float> left = {0.0f, 0.5f, -0.5f, 0.25f, -1.0f, 0.75f, 0.125f};
    const std::vector<float> right = {-0.25f, 0.0f, 0.5f, -0.75f, 0.5f, 0.0f, -0.125f};
    TemporaryDirectory directory;
    for (const auto& c : cases) {
        const auto path =
            directory / std::string("f").append(std::to_string(static_cast<int>(c.encoding))).append(".wav");
        korvane::test::writeWav(path, c.encoding, 44100, {left, right});
        AudioFileReader reader(path);
        EXPECT_EQ(reader.channelCount(), 2);
        EXPECT_EQ(reader.sampleRate(), 44100);
        ASSERT_EQ(reader.length(), left.size());
        // Blocks of 3 over 7 frames give reads of 3, 3 and 1, then 0.
        const auto decoded = readAll(reader, 3);
        ASSERT_EQ(decoded[0].size(), left.size());
        for (std::size_t i = 0; i < left.size(); ++i) {
            EXPECT_NEAR(decoded[0][i], left[i], c.tolerance) << static_cast<int>(c.encoding) << " at " << i;
            EXPECT_NEAR(decoded[1][i], right[i], c.tolerance) << static_cast<int>(c.encoding) << " at " << i;
        }
        reader.seek(4);
        EXPECT_NEAR(reader.read(1).channel(0)[0], left[4], c.tolerance);
    }
}

TEST(AudioFileReader, ReadsCompressedFormatsWithTheirExactLength) {
    TemporaryDirectory directory;
    const auto wav = directory / "source.wav";
    // Two seconds plus 17 frames of mono, so each codec's frame size leaves padding at the end.
    const std::size_t frames = 22050 * 2 + 17;
    korvane::test::writeWav(wav, WavEncoding::int16, 22050, {korvane::test::sine(frames, 440, 22050, 0.5f)});
    struct Case {
        const char* name;
        std::vector<std::string> codec;
        const char* expectedCodec;
    };
    const Case cases[] = {
        {"out.flac", {"-c:a", "flac"}, "flac"},
        {"out.mp3", {"-c:a", "libmp3lame", "-b:a", "128k"}, "mp3"},
        {"out.ogg", {"-c:a", "libvorbis"}, "vorbis"},
    };
    for (const auto& c : cases) {
        const auto path = directory / c.name;
        // Converts the WAV with ffmpeg into each format; the codec's own arguments go between
        // input and output path.
        std::vector<std::string> command = {"ffmpeg", "-v", "error", "-y", "-i", wav.string()};
        command.insert(command.end(), c.codec.begin(), c.codec.end());
        command.push_back(path.string());
        ASSERT_EQ(korvane::test::runTool(command).exitCode, 0) << c.name;

        AudioFileReader reader(path);
        EXPECT_EQ(reader.codecName(), c.expectedCodec);
        EXPECT_EQ(reader.channelCount(), 1);
        EXPECT_EQ(reader.sampleRate(), 22050);
        // The reader must report the source's frame count, with each codec's delay and padding
        // trimmed.
        EXPECT_EQ(reader.length(), frames) << c.name;
        const auto decoded = readAll(reader, 5000);
        EXPECT_EQ(decoded[0].size(), reader.length()) << c.name;
        // The same ranges as the ffmpeg tool decodes them.
        const auto reference = korvane::test::decodeWithTool(path, 1);
        ASSERT_EQ(reference[0].size(), decoded[0].size()) << c.name;
        double error = 0;
        for (std::size_t i = 0; i < decoded[0].size(); ++i) {
            error = std::max(error, static_cast<double>(std::abs(decoded[0][i] - reference[0][i])));
        }
        EXPECT_LT(error, 1e-4) << c.name;
    }
}

TEST(AudioFileReader, FailsClearlyOnFilesItCannotRead) {
    TemporaryDirectory directory;
    const auto text = directory / "notes.m4a";
    std::ofstream(text) << "not audio at all";
    // A missing file, text with an audio extension and a folder must all fail at open with
    // openFailed.
    const std::pair<std::filesystem::path, MediaError::Code> cases[] = {
        {directory / "absent.wav", MediaError::Code::openFailed},
        {text, MediaError::Code::openFailed},
        {directory.path(), MediaError::Code::openFailed},
    };
    for (const auto& [path, code] : cases) {
        try {
            AudioFileReader reader(path);
            FAIL() << "opened " << path;
        } catch (const MediaError& error) {
            EXPECT_EQ(error.code(), code) << path;
            // Each message must name the file, so a user can tell which input was refused.
            EXPECT_NE(std::string(error.what()).find(path.filename().string()), std::string::npos) << error.what();
        }
    }
}

}  // namespace
