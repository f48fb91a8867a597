#include "Platform/Media/AacFileWriter.hpp"
#include "Platform/Media/AudioFileReader.hpp"
#include "Platform/Media/MediaError.hpp"
#include "Tests/Support/Media/MediaFixtures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

using korvane::test::TemporaryDirectory;
using platform::AacFileWriter;
using platform::AacFrameSource;
using platform::AacPieces;
using platform::AudioFileReader;
using platform::encodeAacFile;

using Channels = std::vector<std::vector<float>>;

// Speech-band tones under a slow swell with a little noise: the encoder's
// windows stay long and shared by both channels, as in most recordings.
Channels voices(std::size_t frames) {
    Channels channels{korvane::test::noise(frames, 0.02f, 1), korvane::test::noise(frames, 0.02f, 2)};
    for (std::size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / 16000;
        const double swell = 0.6 + 0.4 * std::sin(2 * M_PI * 0.5 * t);
        channels[0][i] += static_cast<float>(0.3 * swell * std::sin(2 * M_PI * 220 * t));
        channels[1][i] += static_cast<float>(0.25 * std::sin(2 * M_PI * 330 * t) + 0.1 * std::sin(2 * M_PI * 1234 * t));
    }
    return channels;
}

// Clicks in the first channel only: its windows turn short where the
// second's stay long.
Channels clicks(std::size_t frames) {
    auto channels = voices(frames);
    for (std::size_t i = 300; i < frames; i += 700) {
        channels[0][i] = 0.9f;
    }
    return channels;
}

AacFrameSource sourceOf(const Channels& channels) {
    return AacFrameSource{[&channels](std::uint64_t first, std::size_t frames, float* const* out) {
        for (std::size_t c = 0; c < channels.size(); ++c) {
            ASSERT_LE(first + frames, channels[c].size());
            std::copy_n(channels[c].begin() + static_cast<std::ptrdiff_t>(first), frames, out[c]);
        }
    }};
}

void writeInOnePass(const std::filesystem::path& path, const Channels& channels) {
    AacFileWriter writer(path);
    const float* pointers[] = {channels[0].data(), channels[1].data()};
    writer.write(pointers, channels[0].size());
    writer.close();
}

// Whether `folder`'s file system offers unnamed files, where the pieces keep
// their packets.
bool hasUnnamedFiles(const std::filesystem::path& folder) {
    const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    ::close(fd);
    return true;
}

// The pieces keep their packets in memory while it lives.
struct PacketsInMemory {
    explicit PacketsInMemory(bool inMemory) { platform::media_detail::keepPiecePacketsInMemoryForTesting(inMemory); }
    ~PacketsInMemory() { platform::media_detail::keepPiecePacketsInMemoryForTesting(false); }
    PacketsInMemory(const PacketsInMemory&) = delete;
    PacketsInMemory& operator=(const PacketsInMemory&) = delete;
};

std::string bytesOf(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

Channels decode(const std::filesystem::path& path) {
    AudioFileReader reader(path);
    const auto buffer = reader.read(static_cast<std::size_t>(reader.length()));
    return {std::vector<float>(buffer.samples(0).begin(), buffer.samples(0).end()),
            std::vector<float>(buffer.samples(1).begin(), buffer.samples(1).end())};
}

// Signal to error of each 1024-frame block, in dB.
std::vector<double> blockQuality(const std::vector<float>& decoded, const std::vector<float>& original) {
    std::vector<double> quality;
    for (std::size_t start = 0; start + 1024 <= original.size(); start += 1024) {
        double signal = 0;
        double error = 0;
        for (std::size_t i = start; i < start + 1024; ++i) {
            signal += static_cast<double>(original[i]) * original[i];
            error += static_cast<double>(decoded[i] - original[i]) * (decoded[i] - original[i]);
        }
        quality.push_back(10 * std::log10(signal / std::max(error, 1e-20)));
    }
    return quality;
}

TEST(EncodeAacFile, PiecesJoinIntoTheFileOnePassWouldGive) {
    struct Case {
        Channels (*audio)(std::size_t);
        std::size_t frames;
        std::size_t workers;
        std::uint64_t pieceFrames;
        std::uint64_t leadInFrames;
        std::size_t firstPiece;  // frames that only the first piece presents; 0: one pass
    };
    const std::uint64_t longest = AacPieces{}.pieceFrames;
    const Case cases[] = {
        {voices, 64000, 4, longest, 8 * 1024, 23 * 1024},  // pieces of twice the lead-in
        {voices, 64000 + 517, 4, 5 * 1024, 12 * 1024,
         16 * 1024},                                        // off the frame grid, pieces shorter than the lead-in
        {voices, 64000, 2, 4 * 1024, 8 * 1024, 11 * 1024},  // more pieces than workers
        {clicks, 48000, 3, 4 * 1024, 8 * 1024, 11 * 1024},  // windows of their own in each channel
        {voices, 30000, 4, longest, 16 * 1024, 0},          // not longer than twice the lead-in
        {voices, 32768, 4, longest, 8 * 1024, 0},           // four lead-ins: pieces would not pay
        {voices, 32769, 4, longest, 8 * 1024, 23 * 1024},   // a frame more
        {voices, 64000, 1, 16 * 1024, 8 * 1024, 0},         // one worker
    };
    TemporaryDirectory directory;
    for (const auto& row : cases) {
        SCOPED_TRACE(testing::Message() << row.frames << " frames, " << row.workers << " workers, pieces of "
                                        << row.pieceFrames << ", lead-in " << row.leadInFrames);
        const auto audio = row.audio(row.frames);
        const auto single = directory / "single.m4a";
        const auto pieces = directory / "pieces.m4a";
        writeInOnePass(single, audio);
        AacPieces cut;
        cut.workers = row.workers;
        cut.pieceFrames = row.pieceFrames;
        cut.leadInFrames = row.leadInFrames;
        const auto once = decode(single);
        std::string inFiles;
        // As the file system allows, and in memory as where it has no
        // unnamed files: the same bytes either way, checked once.
        for (const bool inMemory : {false, true}) {
            const bool files = !inMemory && hasUnnamedFiles(directory.path());
            SCOPED_TRACE(files ? "packets in files" : "packets in memory");
            const auto reservedBefore = platform::media_detail::pieceBytesReserved();
            {
                const PacketsInMemory keep(inMemory);
                EXPECT_EQ(encodeAacFile(pieces, {}, row.frames, sourceOf(audio), cut),
                          row.firstPiece > 0 ? platform::AacEncoding::pieces : platform::AacEncoding::onePass);
            }
            const auto reserved = platform::media_detail::pieceBytesReserved() - reservedBefore;
            if (files) {
                // The packets wait in files beside the output, gathered a
                // page at a time in one small block per worker, reused from
                // piece to piece: the memory the pieces hold grows neither
                // with their length nor with their number.
                EXPECT_LE(reserved, row.workers * 8 * 1024);
            } else {
                // At most two pieces out at once, each holding its packets
                // (about 512 bytes each at 64 kb/s) from its start to a
                // hand-over beyond its end, the first writing its own into
                // the output as it goes: however many pieces and workers.
                const std::uint64_t longest =
                    std::min<std::uint64_t>(row.pieceFrames, row.frames) / 1024 + AacPieces{}.handOverPackets + 3;
                EXPECT_LE(reserved, 2 * longest * 600);
            }
            if (inMemory) {
                EXPECT_TRUE(bytesOf(pieces) == inFiles);
                continue;
            }
            inFiles = bytesOf(pieces);

            EXPECT_EQ(korvane::test::probeStream(pieces, "profile"), "LC");
            AudioFileReader reader(pieces);
            EXPECT_EQ(reader.codecName(), "aac");
            EXPECT_EQ(reader.sampleRate(), 16000);
            EXPECT_EQ(reader.channelCount(), 2);
            EXPECT_EQ(reader.length(), row.frames);
            EXPECT_NEAR(static_cast<double>(std::filesystem::file_size(pieces)),
                        static_cast<double>(std::filesystem::file_size(single)),
                        0.05 * static_cast<double>(std::filesystem::file_size(single)));
            // The pieces' encoders start from other states than a single pass
            // has there, so they code their audio with other bits.
            EXPECT_EQ(bytesOf(pieces) != bytesOf(single), row.firstPiece > 0);

            const auto joined = decode(pieces);
            ASSERT_EQ(joined[0].size(), row.frames);
            // The first piece is the single pass's up to its end.
            const std::size_t same = row.firstPiece > 0 ? row.firstPiece : row.frames;
            for (std::size_t c = 0; c < 2; ++c) {
                EXPECT_TRUE(std::equal(joined[c].begin(), joined[c].begin() + static_cast<std::ptrdiff_t>(same),
                                       once[c].begin()));
                // No block, at a joint or elsewhere, is much worse than the
                // single pass's: a joint whose windows did not match would
                // add the aliasing of two transforms that do not cancel.
                const auto ours = blockQuality(joined[c], audio[c]);
                const auto theirs = blockQuality(once[c], audio[c]);
                for (std::size_t b = 1; b < ours.size(); ++b) {
                    EXPECT_GT(ours[b], theirs[b] - 6) << "channel " << c << ", block " << b;
                }
            }
        }
    }
}

TEST(EncodeAacFile, PiecesThatCannotHandOverAreEncodedInOnePass) {
    // With a lead-in of only the encoder's priming and one frame, a piece's
    // encoder meets the clicks in another state than the previous piece's
    // and codes the packets at its start otherwise; without packets to look
    // further, no joint sounds right.
    const std::size_t frames = 48000;
    const auto audio = clicks(frames);
    TemporaryDirectory directory;
    writeInOnePass(directory / "single.m4a", audio);
    AacPieces cut;
    cut.workers = 3;
    cut.pieceFrames = 4 * 1024;
    cut.leadInFrames = 2 * 1024;
    cut.handOverPackets = 0;
    // In memory, the first piece has written into the output by then.
    for (const bool inMemory : {false, true}) {
        SCOPED_TRACE(inMemory ? "packets in memory" : "packets as the file system allows");
        {
            const PacketsInMemory keep(inMemory);
            EXPECT_EQ(encodeAacFile(directory / "pieces.m4a", {}, frames, sourceOf(audio), cut),
                      platform::AacEncoding::onePassForHandOver);
        }
        EXPECT_TRUE(bytesOf(directory / "pieces.m4a") == bytesOf(directory / "single.m4a"));
    }
}

// A write that fails: to the pieces' packet files or to the output, from
// `from` bytes into it on, with errno `error`.
struct WriteFault {
    bool output = false;
    int error = 0;
    std::uint64_t from = 0;
};
std::atomic<const WriteFault*> writeFault{nullptr};
std::atomic<int> writesFailed{0};

int failWrite(bool output, std::uint64_t offset, std::size_t size) {
    const WriteFault* fault = writeFault.load();
    if (fault == nullptr || fault->error == 0 || output != fault->output || offset + size <= fault->from) {
        return 0;
    }
    // The packet files, closed, give back the room the output lacked.
    if (output && writesFailed.load() > 0) {
        return 0;
    }
    ++writesFailed;
    return fault->error;
}

TEST(EncodeAacFile, PiecesWithoutRoomForTheirPacketsFinishInOnePass) {
    const std::size_t frames = 96000;
    const auto audio = voices(frames);
    AacPieces cut;
    cut.workers = 4;
    cut.pieceFrames = 16 * 1024;
    cut.leadInFrames = 8 * 1024;
    TemporaryDirectory directory;
    const auto single = directory / "single.m4a";
    const auto pieces = directory / "pieces.m4a";
    writeInOnePass(single, audio);
    const bool files = hasUnnamedFiles(directory.path());

    struct Case {
        WriteFault fault;
        bool inMemory;      // the packets in memory, the first piece writing into the output itself
        const char* error;  // what fails the encoding; null: it finishes
    };
    const Case cases[] = {
        {{false, 0, 0}, false, nullptr},
        {{false, ENOSPC, 0}, false, nullptr},         // a full disk
        {{false, EDQUOT, 8 * 1024}, false, nullptr},  // a quota spent in the middle of a piece
        {{true, ENOSPC, 20 * 1024}, false, nullptr},  // the packet files took the output's room
        {{true, EDQUOT, 0}, false, nullptr},
        {{true, ENOSPC, 8 * 1024}, true, nullptr},
        {{false, EIO, 0}, false, "could not keep encoded packets in "},  // a failing disk stays an error
        {{true, EIO, 0}, false, "could not write to "},
        {{true, EIO, 0}, true, "could not write to "},
    };
    struct Unhook {
        ~Unhook() {
            platform::media_detail::setWriteFaultHookForTesting(nullptr);
            writeFault = nullptr;
        }
    } unhook;
    platform::media_detail::setWriteFaultHookForTesting(failWrite);
    for (const auto& row : cases) {
        SCOPED_TRACE(testing::Message() << (row.fault.output ? "output" : "packet files") << ", errno "
                                        << row.fault.error << " from byte " << row.fault.from
                                        << (row.inMemory ? ", packets in memory" : ""));
        if (!row.fault.output && row.fault.error != 0 && !files) {
            // The packets stay in memory here; nothing to fail.
            continue;
        }
        writeFault = &row.fault;
        writesFailed = 0;
        try {
            const PacketsInMemory keep(row.inMemory);
            const auto encoding = encodeAacFile(pieces, {}, frames, sourceOf(audio), cut);
            EXPECT_EQ(row.error, nullptr) << "finished";
            EXPECT_EQ(encoding,
                      row.fault.error != 0 ? platform::AacEncoding::onePassForRoom : platform::AacEncoding::pieces);
            // Encoded again in one pass, without the pieces' packet files.
            EXPECT_EQ(bytesOf(pieces) == bytesOf(single), row.fault.error != 0);
            EXPECT_EQ(AudioFileReader(pieces).length(), frames);
        } catch (const platform::MediaError& error) {
            if (row.error == nullptr) {
                ADD_FAILURE() << error.what();
                continue;
            }
            EXPECT_EQ(error.code(), platform::MediaError::Code::encodeFailed);
            EXPECT_EQ(std::string(error.what()).rfind(row.error, 0), 0u) << error.what();
            EXPECT_NE(std::string(error.what()).find(std::strerror(EIO)), std::string::npos) << error.what();
        }
        EXPECT_EQ(writesFailed > 0, row.fault.error != 0);
    }
}

// Refuses unnamed files for pieces' packets with ENOSPC from the
// `refusedOpen`th on (counting from 1), as a file system whose inodes ran
// out would.
std::atomic<int> unnamedOpens{0};
std::atomic<int> refusedOpen{0};
int refuseUnnamedFile() { return ++unnamedOpens >= refusedOpen ? ENOSPC : 0; }

TEST(EncodeAacFile, PiecesKeepAtMostTwoOutInMemoryWhereAnUnnamedFileIsRefused) {
    const std::size_t frames = 200000;
    const auto audio = voices(frames);
    AacPieces cut;
    cut.workers = 4;
    cut.pieceFrames = 32 * 1024;
    cut.leadInFrames = 8 * 1024;
    TemporaryDirectory directory;
    const auto pieces = directory / "pieces.m4a";
    encodeAacFile(pieces, {}, frames, sourceOf(audio), cut);
    const auto expected = bytesOf(pieces);

    struct Unhook {
        ~Unhook() { platform::media_detail::setUnnamedFileFaultHookForTesting(nullptr); }
    } unhook;
    platform::media_detail::setUnnamedFileFaultHookForTesting(refuseUnnamedFile);
    // From the first file on, and from later ones after earlier pieces had
    // theirs.
    for (const int refused : {1, 2, 3, 4}) {
        SCOPED_TRACE(testing::Message() << "unnamed file " << refused << " refused");
        unnamedOpens = 0;
        refusedOpen = refused;
        const auto reservedBefore = platform::media_detail::pieceBytesReserved();
        EXPECT_EQ(encodeAacFile(pieces, {}, frames, sourceOf(audio), cut), platform::AacEncoding::pieces);
        const auto reserved = platform::media_detail::pieceBytesReserved() - reservedBefore;
        // Two pieces out at once, each holding at most its packets (about 512
        // bytes each at 64 kb/s) up to a hand-over beyond its end, or the
        // small block in which a file's are gathered.
        const std::uint64_t piece = (cut.pieceFrames / 1024 + AacPieces{}.handOverPackets + 3) * 600;
        EXPECT_LE(reserved, 2 * std::max<std::uint64_t>(piece, 8 * 1024));
        EXPECT_TRUE(bytesOf(pieces) == expected);
    }
}

TEST(EncodeAacFile, AFailingSourceOrOutputEndsTheEncoding) {
    const std::size_t frames = 64000;
    const auto audio = voices(frames);
    AacPieces cut;
    cut.workers = 4;
    cut.pieceFrames = 4 * 1024;
    cut.leadInFrames = 4 * 1024;
    TemporaryDirectory directory;
    // The source fails in the first piece, in a later one, and at the end.
    for (std::uint64_t failAt : {100u, 40000u, 63999u}) {
        SCOPED_TRACE(failAt);
        const AacFrameSource failing{[&](std::uint64_t first, std::size_t count, float* const* out) {
            if (first + count > failAt) {
                throw std::runtime_error("lane gone");
            }
            sourceOf(audio).read(first, count, out);
        }};
        try {
            encodeAacFile(directory / "x.m4a", {}, frames, failing, cut);
            ADD_FAILURE() << "finished without the source";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "lane gone");
        }
    }
    try {
        encodeAacFile("/dev/full", {}, frames, sourceOf(audio), cut);
        ADD_FAILURE() << "finished on a full device";
    } catch (const platform::MediaError& error) {
        EXPECT_EQ(error.code(), platform::MediaError::Code::encodeFailed);
    }
}

}  // namespace
