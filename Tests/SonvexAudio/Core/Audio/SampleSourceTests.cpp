/*
 * Exercises the sample sources' copy rules, the disk-backed source's size checks and file cleanup,
 * file mapping, and the WAV probe's acceptance rules. A shared table builds four kinds of source
 * over the same 100-sample ramp, so one loop can hold every kind to the same offset and count
 * cases. The file-backed kinds write their bytes into a ScratchFolder using the fixture builders,
 * and that folder must outlive the sources. The probe test builds RIFF images in memory and
 * compares the data offset and sample count it reports. One test passes a probed layout straight
 * into a disk-backed source.
 */
#include "SonvexAudio/Core/Audio/ArrayAudioSampleSource.hpp"
#include "SonvexAudio/Core/Audio/DiskBackedAudioSampleSource.hpp"
#include "SonvexAudio/Core/Audio/MappedData.hpp"
#include "SonvexAudio/Core/Audio/PcmWavProbe.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <functional>
#include <memory>
#include <system_error>

#include "Tests/SonvexAudio/Core/Audio/WavFixtures.hpp"

namespace sonvex {
namespace {

using namespace sonvex::testing;

// Sentinel for destination slots a copy must leave alone. The ramp never exceeds 99/128, so any
// sample actually written differs from 42.
constexpr float kUntouched = 42.0f;

// The kinds of source the SDK offers, each holding the same 100 samples
// i / 128 (exact in both float and 16-bit form).
struct SourceKind {
    const char* name;
    // Builds a fresh source. The file-backed kinds write their file into the given folder, which
    // must stay alive while the source is read.
    std::function<std::unique_ptr<AudioSampleSource>(const ScratchFolder&)> make;
};

std::vector<float> ramp() {
    std::vector<float> v(100);
    for (std::size_t i = 0; i < v.size(); ++i) {
        // Dividing by 128, a power of two, keeps every value exact in float. It also makes i/128
        // equal to the 16-bit value i*256 scaled by 2^-15.
        v[i] = static_cast<float>(i) / 128.0f;
    }
    return v;
}

const SourceKind kSourceKinds[] = {
    {"array", [](const ScratchFolder&) { return std::make_unique<ArrayAudioSampleSource>(ramp()); }},
    {"caller's samples in place",
     [](const ScratchFolder&) {
         // Static storage keeps the samples alive for the rest of the program, so a source that
         // points into them stays valid after this lambda returns.
         static const std::vector<float> samples = ramp();
         return std::make_unique<SpanAudioSampleSource>(samples);
     }},
    {"float32 file",
     [](const ScratchFolder& folder) {
         Bytes raw;
         for (float f : ramp()) {
             // The file has no header: each float's bit pattern goes in four bytes, low byte
             // first, so sample data starts at byte 0.
             put32(raw, std::bit_cast<std::uint32_t>(f));
         }
         auto data = MappedData::read(folder.write("ramp.raw", raw));
         return std::make_unique<DiskBackedAudioSampleSource>(data, DiskBackedAudioSampleSource::Float32{},
                                                              std::nullopt, 100);
     }},
    {"pcm16 file",
     [](const ScratchFolder& folder) {
         std::vector<std::int16_t> ints;
         for (int i = 0; i < 100; ++i) {
             // i*256 / 32768 equals i/128, matching the other kinds; the largest value, 99*256 =
             // 25344, fits in int16.
             ints.push_back(static_cast<std::int16_t>(i * 256));
         }
         auto data = MappedData::read(folder.write("ramp.wav", monoPcm16Wav(ints)));
         // 44 is where samples begin in the monoPcm16Wav image: a 12-byte RIFF header, a 24-byte
         // fmt chunk and the 8-byte data chunk header.
         return std::make_unique<DiskBackedAudioSampleSource>(data, DiskBackedAudioSampleSource::Pcm16{44},
                                                              std::nullopt, 100);
     }},
};

TEST(AudioSampleSource, EveryKindKeepsTheCopyContract) {
    struct Case {
        std::int64_t offset;
        std::int64_t count;
        std::int64_t firstSource;  // source position written to destination[0]
        std::int64_t written;
    };
    // A negative offset starts at sample 0 with the count unchanged, so {-10, 5} writes samples
    // 0..4. A count of zero or less, or an offset at or past 100, writes nothing. A long count
    // stops at the end, so {90, 1000} writes only samples 90..99.
    const Case cases[] = {
        {0, 100, 0, 100}, {0, 0, 0, 0},       {0, -5, 0, 0},  {-10, 5, 0, 5}, {100, 5, 0, 0},
        {150, 5, 0, 0},   {90, 1000, 90, 10}, {37, 3, 37, 3}, {99, 1, 99, 1}, {-3, 1000, 0, 100},
    };
    ScratchFolder folder;
    for (const auto& kind : kSourceKinds) {
        const auto source = kind.make(folder);
        ASSERT_EQ(source->sampleCount(), 100) << kind.name;
        for (const auto& c : cases) {
            SCOPED_TRACE(::testing::Message() << kind.name << ": offset " << c.offset << ", count " << c.count);
            // 1000 slots cover the largest count, so a write past `written` shows up as a changed
            // sentinel.
            std::vector<float> destination(1000, kUntouched);
            source->copySamples(destination.data(), c.offset, c.count);
            for (std::int64_t i = 0; i < 1000; ++i) {
                // Example: offset 37 and count 3 expect 37/128, 38/128 and 39/128 in slots 0..2,
                // and 42 in every other slot.
                const float expected = i < c.written ? static_cast<float>(c.firstSource + i) / 128.0f : kUntouched;
                ASSERT_EQ(destination[static_cast<std::size_t>(i)], expected) << "destination " << i;
            }
        }
    }
}

TEST(AudioSampleSource, EmptyArrayNeverWrites) {
    ArrayAudioSampleSource empty({});
    EXPECT_EQ(empty.sampleCount(), 0);
    float destination = kUntouched;
    // Both a plain read and a negative offset with a long count must change nothing when the
    // source holds no samples.
    empty.copySamples(&destination, 0, 1);
    empty.copySamples(&destination, -1, 10);
    EXPECT_EQ(destination, kUntouched);
}

TEST(AudioSampleSource, Pcm16SamplesAreScaledByTwoToTheMinus15) {
    ScratchFolder folder;
    const std::vector<std::int16_t> ints = {16384, -32768, 32767, -1, 0};
    // Put the data at an odd offset behind an odd-sized chunk with its pad byte.
    const auto image =
        riff({chunk("fmt ", fmtBody(1, 1, 16000, 16)), chunk("LIST", Bytes(11)), chunk("data", pcm16Body(ints))});
    // The probe should place the data at 64: 12 for the RIFF header, 24 for fmt, 20 for the LIST
    // chunk (8 + 11 + 1 pad byte) and 8 for the data header.
    const auto layout = probePcmWav(image, 16000);
    ASSERT_TRUE(layout);
    DiskBackedAudioSampleSource source(MappedData::read(folder.write("a.wav", image)),
                                       DiskBackedAudioSampleSource::Pcm16{layout->dataOffset}, std::nullopt,
                                       layout->sampleCount);
    std::vector<float> out(5);
    source.copySamples(out.data(), 0, 5);
    // Scaling divides by 32768. So -32768 maps to exactly -1, 32767 stays just below 1, and 16384
    // gives 0.5.
    EXPECT_EQ(out, (std::vector<float>{0.5f, -1.0f, 32767.0f / 32768.0f, -1.0f / 32768.0f, 0.0f}));
}

TEST(AudioSampleSource, DiskBackedSourceRejectsACountBeyondItsBytes) {
    ScratchFolder folder;
    auto data = MappedData::read(folder.write("short.raw", Bytes(40)));
    // 40 bytes hold exactly 10 float32 samples; 11 samples would need 44.
    EXPECT_NO_THROW(DiskBackedAudioSampleSource(data, DiskBackedAudioSampleSource::Float32{}, std::nullopt, 10));
    EXPECT_THROW(DiskBackedAudioSampleSource(data, DiskBackedAudioSampleSource::Float32{}, std::nullopt, 11),
                 std::invalid_argument);
    // With a 2-byte data offset, 20 pcm16 samples need 2 + 40 = 42 bytes, two more than the file
    // holds.
    EXPECT_THROW(DiskBackedAudioSampleSource(data, DiskBackedAudioSampleSource::Pcm16{2}, std::nullopt, 20),
                 std::invalid_argument);
}

TEST(AudioSampleSource, CleanupRemovesOnlyTheTemporaryFile) {
    ScratchFolder folder;
    const auto temporary = folder.write("sonvexaudio-streaming-x.raw", Bytes(8));
    const auto callers = folder.write("callers.raw", Bytes(8));

    // The optional path names a file the source owns; cleanup deletes that file.
    DiskBackedAudioSampleSource owned(MappedData::read(temporary), DiskBackedAudioSampleSource::Float32{}, temporary,
                                      2);
    // The copy carries the same owned path, so its later cleanup meets a file that is already
    // gone.
    const auto copy = owned;
    owned.cleanup();
    EXPECT_FALSE(std::filesystem::exists(temporary));
    copy.cleanup();  // a second call finds nothing and stays quiet
    // The mapping stays readable after the file is gone.
    float values[2] = {kUntouched, kUntouched};
    // The file held eight zero bytes, so both floats read back as 0.
    copy.copySamples(values, 0, 2);
    EXPECT_EQ(values[0], 0.0f);

    // Without an owned path, cleanup leaves the caller's file in place.
    DiskBackedAudioSampleSource borrowed(MappedData::read(callers), DiskBackedAudioSampleSource::Float32{},
                                         std::nullopt, 2);
    borrowed.cleanup();
    EXPECT_TRUE(std::filesystem::exists(callers));
}

TEST(MappedData, ReadsMapsAndFails) {
    ScratchFolder folder;
    const auto file = folder.write("bytes.bin", Bytes{std::byte{1}, std::byte{2}, std::byte{3}});
    const auto data = MappedData::read(file);
    EXPECT_TRUE(data->isMapped());
    ASSERT_EQ(data->size(), 3u);
    EXPECT_EQ(data->bytes()[2], std::byte{3});

    // An empty file reads without throwing and reports size 0.
    const auto empty = MappedData::read(folder.write("empty.bin", Bytes{}));
    EXPECT_EQ(empty->size(), 0u);

    // A missing path and a directory path both surface as std::system_error.
    EXPECT_THROW(MappedData::read(folder.path() / "missing.wav"), std::system_error);
    EXPECT_THROW(MappedData::read(folder.path()), std::system_error);
}

TEST(PcmWavProbe, AcceptsOnlyMonoPcm16AtTheTargetRate) {
    const std::vector<std::int16_t> five = {1, 2, 3, 4, 5};
    const Bytes data = pcm16Body(five);
    struct Case {
        const char* name;
        Bytes image;
        int targetRate;
        std::optional<std::size_t> offset;
        std::int64_t count;
    };
    Bytes oddData = data;
    // Eleven data bytes, one more than five samples need. The size is declared explicitly as 11,
    // so no pad byte is added.
    oddData.push_back(std::byte{7});
    // A fmt chunk that declares 16 bytes but holds only 2. The RIFF size field still reads 4,
    // because riff() set it before the tag was appended.
    Bytes truncatedFmt = riff({});
    putTag(truncatedFmt, "fmt ");
    put32(truncatedFmt, 16);
    put16(truncatedFmt, 1);
    // Expected offsets follow the chunk sizes: 44 for the plain layout, 64 behind the padded
    // 11-byte LIST chunk, and 68 after either a 40-byte extensible fmt body or two 16-byte fmt
    // chunks. A later fmt chunk replaces an earlier one, and data before any fmt is rejected. A
    // declared size past the file, or an odd byte count, is cut down to the whole samples present.
    // A JUNK chunk declaring 0xFFFFFFFF bytes is rejected.
    const Case cases[] = {
        {"plain", monoPcm16Wav(five), 16000, 44, 5},
        {"other target rate", monoPcm16Wav(five), 8000, std::nullopt, 0},
        {"44.1 kHz", monoPcm16Wav(five, 44100), 16000, std::nullopt, 0},
        {"stereo", riff({chunk("fmt ", fmtBody(1, 2, 16000, 16)), chunk("data", data)}), 16000, std::nullopt, 0},
        {"24-bit", riff({chunk("fmt ", fmtBody(1, 1, 16000, 24)), chunk("data", data)}), 16000, std::nullopt, 0},
        {"float", riff({chunk("fmt ", fmtBody(3, 1, 16000, 16)), chunk("data", data)}), 16000, std::nullopt, 0},
        {"odd list chunk first", riff({chunk("fmt ", fmtBody(1, 1, 16000, 16)), chunk("LIST", Bytes(11)), chunk("data", data)}), 16000, 64, 5},
        {"extensible pcm", riff({chunk("fmt ", fmtBody(1, 1, 16000, 16, 1)), chunk("data", data)}), 16000, 68, 5},
        {"extensible float", riff({chunk("fmt ", fmtBody(1, 1, 16000, 16, 3)), chunk("data", data)}), 16000, std::nullopt, 0},
        {"extensible tag in a short chunk", riff({chunk("fmt ", [] { auto b = fmtBody(1, 1, 16000, 16); b[0] = std::byte{0xFE}; b[1] = std::byte{0xFF}; return b; }()), chunk("data", data)}), 16000, std::nullopt, 0},
        {"declared size beyond the file", riff({chunk("fmt ", fmtBody(1, 1, 16000, 16)), chunk("data", data, 1000)}), 16000, 44, 5},
        {"odd byte count", riff({chunk("fmt ", fmtBody(1, 1, 16000, 16)), chunk("data", oddData, 11)}), 16000, 44, 5},
        {"empty data", riff({chunk("fmt ", fmtBody(1, 1, 16000, 16)), chunk("data", Bytes{}, 0)}), 16000, 44, 0},
        {"data before fmt", riff({chunk("data", data), chunk("fmt ", fmtBody(1, 1, 16000, 16))}), 16000, std::nullopt, 0},
        {"later fmt rejects", riff({chunk("fmt ", fmtBody(1, 1, 16000, 16)), chunk("fmt ", fmtBody(1, 2, 16000, 16)), chunk("data", data)}), 16000, std::nullopt, 0},
        {"later fmt accepts", riff({chunk("fmt ", fmtBody(1, 2, 16000, 16)), chunk("fmt ", fmtBody(1, 1, 16000, 16)), chunk("data", data)}), 16000, 68, 5},
        {"no data chunk", riff({chunk("fmt ", fmtBody(1, 1, 16000, 16))}), 16000, std::nullopt, 0},
        {"truncated fmt", truncatedFmt, 16000, std::nullopt, 0},
        {"riff header only", riff({}), 16000, std::nullopt, 0},
        {"too short", Bytes(11), 16000, std::nullopt, 0},
        {"not riff", [&] { auto b = monoPcm16Wav(five); b[3] = std::byte{'X'}; return b; }(), 16000, std::nullopt, 0},
        {"not wave", [&] { auto b = monoPcm16Wav(five); b[8] = std::byte{'A'}; return b; }(), 16000, std::nullopt, 0},
        {"huge chunk size", riff({chunk("JUNK", Bytes(4), 0xFFFFFFFF), chunk("fmt ", fmtBody(1, 1, 16000, 16)), chunk("data", data)}), 16000, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto layout = probePcmWav(c.image, c.targetRate);
        // Acceptance must match exactly, and it is asserted before the fields are read. A case
        // expected to pass must yield a layout, and one expected to fail must yield none.
        ASSERT_EQ(layout.has_value(), c.offset.has_value());
        if (layout) {
            EXPECT_EQ(layout->dataOffset, *c.offset);
            EXPECT_EQ(layout->sampleCount, c.count);
        }
    }
}

}  // namespace
}  // namespace sonvex
