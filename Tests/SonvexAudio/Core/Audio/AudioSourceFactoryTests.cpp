/*
 * Checks how the factory turns an audio file into a disk-backed sample source. A mono 16-bit WAV
 * already at the target rate is read in place with no copy. Other WAV layouts and an AAC file are
 * converted into a float32 raw file created in the process's temporary folder. Each test runs in a
 * fixture that points TMPDIR at an empty scratch folder and swaps the app log output for a
 * recorder, so leftovers and log lines can be inspected; TearDown restores both. A source owns its
 * temporary file until cleanup is called, and failures surface as AudioSourceError with a fixed
 * message prefix.
 */
#include "SonvexAudio/Core/Audio/AudioSourceFactory.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Platform/Media/AacFileWriter.hpp"
#include "SonvexAudio/Core/Audio/AudioSourceError.hpp"
#include "Tests/SonvexAudio/Core/Audio/WavFixtures.hpp"
#include "Tests/Support/Media/MediaFixtures.hpp"

namespace sonvex {
namespace {

using korvane::test::WavEncoding;
using namespace sonvex::testing;

// Log sink that keeps only the message text of each system log call; the mutex lets a logging
// thread append while a test reads through contains.
class RecordingOutput : public LogOutput {
public:
    void systemLog(std::string_view, std::string_view, SystemLogType, std::string_view message) override {
        std::lock_guard guard(mutex_);
        lines.emplace_back(message);
    }
    // Standard error output is dropped but reported as written.
    bool writeStandardError(std::string_view) override { return true; }
    bool contains(const std::string& prefix) const {
        std::lock_guard guard(mutex_);
        for (const auto& line : lines) {
            // rfind with position 0 can only match at the start, so this is a starts-with test:
            // "Mapped PCM wav in place: 5 samples" matches a longer line that begins with it.
            if (line.rfind(prefix, 0) == 0) {
                return true;
            }
        }
        return false;
    }
    std::vector<std::string> lines;

private:
    mutable std::mutex mutex_;
};

// Points the process's temporary folder at a scratch folder for one test,
// captures the log, and lists what the factory leaves behind.
class AudioSourceFactoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Saved before overriding so TearDown can put back the caller's value; previousTmp_ stays
        // empty when TMPDIR was unset.
        const char* old = std::getenv("TMPDIR");
        if (old != nullptr) {
            previousTmp_ = old;
        }
        ::setenv("TMPDIR", temporary_.path().c_str(), 1);
        // setOutput hands back the output it replaces, which TearDown reinstalls.
        previousOutput_ = AppLogger::setOutput(log_);
    }
    void TearDown() override {
        AppLogger::setOutput(previousOutput_);
        // An absent TMPDIR is unset again rather than set to an empty string.
        if (previousTmp_) {
            ::setenv("TMPDIR", previousTmp_->c_str(), 1);
        } else {
            ::unsetenv("TMPDIR");
        }
    }

    // Lists only the direct entries of the redirected temporary folder; an empty result means the
    // factory left nothing behind.
    std::vector<std::filesystem::path> temporaryFiles() const {
        std::vector<std::filesystem::path> files;
        for (const auto& entry : std::filesystem::directory_iterator(temporary_.path())) {
            files.push_back(entry.path());
        }
        return files;
    }

    // Reads the whole source in one copy starting at sample 0.
    std::vector<float> readAll(const AudioSampleSource& source) const {
        std::vector<float> samples(static_cast<std::size_t>(source.sampleCount()));
        source.copySamples(samples.data(), 0, source.sampleCount());
        return samples;
    }

    // Inputs live in their own folder so they never count as leftovers in temporary_.
    ScratchFolder inputs_;
    ScratchFolder temporary_;
    std::shared_ptr<RecordingOutput> log_ = std::make_shared<RecordingOutput>();
    std::shared_ptr<LogOutput> previousOutput_;
    std::optional<std::string> previousTmp_;
    AudioSourceFactory factory_;
};

TEST_F(AudioSourceFactoryTest, MonoPcm16WavAtTheTargetRateIsMappedInPlace) {
    // The upper-case extension still takes the in-place path; the expected floats are the 16-bit
    // values divided by 32768, e.g. 16384 → 0.5 and -32768 → -1.0.
    const auto path = inputs_.write("voice.WAV", monoPcm16Wav({16384, -32768, 1, 0, 32767}));
    const auto [source, loadDuration] = factory_.makeDiskBackedSource(path);
    EXPECT_GE(loadDuration, 0.0);
    EXPECT_FALSE(source.temporaryFileURL());
    EXPECT_TRUE(std::holds_alternative<DiskBackedAudioSampleSource::Pcm16>(source.encoding()));
    EXPECT_EQ(readAll(source), (std::vector<float>{0.5f, -1.0f, 1.0f / 32768, 0.0f, 32767.0f / 32768}));
    EXPECT_TRUE(temporaryFiles().empty());
    EXPECT_TRUE(log_->contains("Mapped PCM wav in place: 5 samples"));
    // Cleaning up an in-place source must not delete the caller's input file.
    source.cleanup();
    EXPECT_TRUE(std::filesystem::exists(path));
}

TEST_F(AudioSourceFactoryTest, OtherFilesAreConvertedThroughATemporaryRawFile) {
    // Each case differs from the in-place layout in exactly one way: rate, channel count or bit
    // depth.
    struct Case {
        std::string name;
        WavEncoding encoding;
        int rate;
        int channels;
        std::size_t expected;
    };
    const Case cases[] = {
        {"at 44.1 kHz.wav", WavEncoding::int16, 44100, 1, 16000},
        {"in stereo.wav", WavEncoding::int16, 16000, 2, 16000},
        {"as 24-bit.wav", WavEncoding::int24, 16000, 1, 16000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = inputs_.path() / c.name;
        // Every channel holds the same one-second tone, so the converted output is about 16000
        // samples.
        std::vector<std::vector<float>> channels(
            static_cast<std::size_t>(c.channels),
            korvane::test::sine(static_cast<std::size_t>(c.rate), 440, c.rate, 0.5f));
        korvane::test::writeWav(path, c.encoding, c.rate, channels);

        const auto result = factory_.makeDiskBackedSource(path);
        const auto& source = result.source;
        ASSERT_TRUE(source.temporaryFileURL());
        const auto file = *source.temporaryFileURL();
        EXPECT_EQ(file.parent_path(), temporary_.path());
        const std::string name = file.filename().string();
        EXPECT_EQ(name.rfind("sonvexaudio-streaming-", 0), 0u) << name;
        // The name is the prefix, a 36-character middle part and ".raw".
        EXPECT_EQ(name.size(), std::string("sonvexaudio-streaming-").size() + 36 + 4) << name;
        EXPECT_EQ(name.substr(name.size() - 4), ".raw");
        EXPECT_TRUE(std::holds_alternative<DiskBackedAudioSampleSource::Float32>(source.encoding()));
        // Allows one sample of resampler rounding.
        EXPECT_NEAR(static_cast<double>(source.sampleCount()), static_cast<double>(c.expected), 1.0);
        // Four bytes per float32 sample.
        EXPECT_EQ(std::filesystem::file_size(file), static_cast<std::uintmax_t>(source.sampleCount()) * 4);

        // The same samples the converter gives for the whole file.
        EXPECT_EQ(readAll(source), AudioConverter().resampleAudioFile(path));

        source.cleanup();
        EXPECT_FALSE(std::filesystem::exists(file));
        source.cleanup();  // nothing left to remove, and no complaint
    }
    EXPECT_TRUE(temporaryFiles().empty());
}

TEST_F(AudioSourceFactoryTest, M4aIsConvertedAndLogged) {
    const auto path = inputs_.path() / "meeting.m4a";
    {
        // The writer lives in its own scope so the file is closed and complete before the factory
        // opens it.
        platform::AacFileWriter writer(path, {44100, 2, 128000});
        const auto tone = korvane::test::sine(44100, 440, 44100, 0.5f);
        const float* channels[] = {tone.data(), tone.data()};
        writer.write(channels, tone.size());
        writer.close();
    }
    // Explicit target rate and resampler quality. The log lines below record the 2-channel 44.1
    // kHz to mono 16 kHz conversion and a temporary file size of 4 bytes per sample.
    const auto result = factory_.makeDiskBackedSource(path, 16000, AudioConverter::ResamplerQuality::best);
    EXPECT_NEAR(static_cast<double>(result.source.sampleCount()), 16000, 1);
    EXPECT_TRUE(log_->contains("Streaming conversion 44100.0Hz×2ch → 16000.0Hz×1ch"));
    EXPECT_TRUE(log_->contains("Streaming audio total samples=" + std::to_string(result.source.sampleCount())));
    EXPECT_TRUE(
        log_->contains("Streaming audio temp file size=" + std::to_string(result.source.sampleCount() * 4) + " bytes"));
    result.source.cleanup();
}

TEST_F(AudioSourceFactoryTest, FailuresAreWrappedAndLeaveNoTemporaryFile) {
    const auto missing = inputs_.path() / "missing.wav";
    try {
        // Missing input: the message nests the factory's prefix under the processing prefix and
        // names the file.
        factory_.makeDiskBackedSource(missing);
        ADD_FAILURE() << "made a source from a missing file";
    } catch (const AudioSourceError& error) {
        const std::string text = error.what();
        EXPECT_EQ(text.rfind("Processing failed: Streaming audio source creation failed: ", 0), 0u) << text;
        EXPECT_NE(text.find("missing.wav"), std::string::npos) << text;
    }

    const auto notAudio = inputs_.path() / "notes.txt";
    // A text file with no audio is rejected with the same prefix.
    std::ofstream(notAudio) << "no audio in here";
    try {
        factory_.makeDiskBackedSource(notAudio);
        ADD_FAILURE() << "made a source from text";
    } catch (const AudioSourceError& error) {
        EXPECT_EQ(std::string(error.what()).rfind("Processing failed: Streaming audio source creation failed: ", 0),
                  0u);
    }
    EXPECT_TRUE(log_->contains("Streaming audio source creation failed: "));

    // A ".wav" that is no WAV at all is handed to the reader, which fails.
    const auto fake = inputs_.write("fake.wav", Bytes(100, std::byte{'x'}));
    // Even when the WAV reader fails, no temporary file is left.
    EXPECT_THROW(factory_.makeDiskBackedSource(fake), AudioSourceError);
    EXPECT_TRUE(temporaryFiles().empty());
}

TEST_F(AudioSourceFactoryTest, AnUnusableTemporaryFolderIsReportedUnwrapped) {
    const auto path = inputs_.path() / "tone.wav";
    // 4410 samples at 44.1 kHz is a 0.1 s tone; its rate differs from the target, so conversion
    // needs a temporary file.
    korvane::test::writeWav(path, WavEncoding::int16, 44100, {korvane::test::sine(4410, 440, 44100, 0.5f)});
    const auto nowhere = temporary_.path() / "does-not-exist";
    ::setenv("TMPDIR", nowhere.c_str(), 1);
    try {
        factory_.makeDiskBackedSource(path);
        ADD_FAILURE() << "converted without a temporary folder";
    } catch (const AudioSourceError& error) {
        // This error skips the "Streaming audio source creation failed" layer, and its message
        // names the intended file prefix inside the missing folder.
        const std::string expected = "Processing failed: Failed to create temporary audio buffer at " +
                                     (nowhere / "sonvexaudio-streaming-").string();
        EXPECT_EQ(std::string(error.what()).rfind(expected, 0), 0u) << error.what();
    }
}

}  // namespace
}  // namespace sonvex
