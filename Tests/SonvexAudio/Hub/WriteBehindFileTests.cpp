/*
 * Checks that WriteBehindFile, built over an open descriptor with a start offset and a block size,
 * writes every appended byte in order after that offset. Each test runs once with a block larger
 * than all the data, so that only flush() writes, and once with small blocks, so that writing also
 * happens while appending. It also checks that a failed write shows up in flush() and error(),
 * makes later appends refuse, and leaves written() at zero.
 */
#include "SonvexAudio/Hub/WriteBehindFile.hpp"
#include "Tests/Support/ML/ModelFixtures.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <string>

namespace sonvex {
namespace {

// Reads the whole file as raw bytes. A file that cannot be opened yields an empty string, because
// the iterator over a failed stream is already at its end.
std::string contents(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(WriteBehindFile, WritesEveryByteInOrderFromItsOffsetInAnyPieces) {
    platform::ml::testing::ScratchFolder scratch;
    std::string bytes;
    // Builds "0,1,2,...,999,", which is 20 + 270 + 3600 = 3890 bytes. That is far more than the
    // 64- and 16-byte blocks, so pieces cross many block ends.
    for (int i = 0; i < 1000; ++i) bytes += std::to_string(i) + ",";
    const struct {
        const char* name;
        std::size_t blockSize;
        std::size_t piece;
    } cases[] = {
        {"within one block, written by flush", 1 << 20, 7},
        {"many blocks, pieces across their ends", 64, 45},
        {"pieces larger than a block", 16, 100},
    };
    for (const auto& c : cases) {
        const auto file = scratch / "out.bin";
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        // The prefix is written before the writer starts at offset 4. The final comparison
        // therefore proves that the writer neither overwrote nor shifted it.
        ASSERT_EQ(::pwrite(fd, "head", 4, 0), 4);
        {
            WriteBehindFile writer(fd, 4, c.blockSize, 2);
            // With a piece of 45 and a block of 64, the second piece covers bytes 45 to 89 and
            // crosses the first block end. std::min shortens the last piece to whatever bytes
            // remain.
            for (std::size_t at = 0; at < bytes.size(); at += c.piece) {
                ASSERT_TRUE(writer.append(bytes.data() + at, std::min(c.piece, bytes.size() - at))) << c.name;
            }
            // end() is the start offset plus every byte appended: 4 + 3890 = 3894.
            EXPECT_EQ(writer.end(), static_cast<std::int64_t>(4 + bytes.size())) << c.name;
            EXPECT_TRUE(writer.flush()) << c.name;
            // The file is read inside the block, after flush() and while the writer is still
            // alive. This shows that flush() alone makes the bytes visible.
            EXPECT_EQ(contents(file), "head" + bytes) << c.name;
        }
        ::close(fd);
    }
}

TEST(WriteBehindFile, AFailedWriteIsReportedWithItsErrorAndStopsTheRest) {
    platform::ml::testing::ScratchFolder scratch;
    const auto file = scratch / "read-only.bin";
    // The file holds the single byte "x". Opening it read-only below makes each write through the
    // descriptor fail with EBADF.
    std::ofstream(file) << "x";
    const struct {
        const char* name;
        std::size_t blockSize;
    } cases[] = {
        {"written by flush", 1 << 20},
        {"written by the thread", 8},
    };
    for (const auto& c : cases) {
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        WriteBehindFile writer(fd, 0, c.blockSize, 2);
        const std::string bytes(100, 'b');
        bool accepted = true;
        // Appending stops as soon as append() refuses. That can happen before ten rounds once the
        // thread's failure has been recorded.
        for (int i = 0; i < 10 && accepted; ++i) accepted = writer.append(bytes.data(), bytes.size());
        EXPECT_FALSE(writer.flush()) << c.name;
        EXPECT_EQ(writer.error(), EBADF) << c.name;
        // Once a failure is recorded, every later append is refused.
        EXPECT_FALSE(writer.append("more", 4)) << c.name;
        // Nothing reached the file, and none is counted as written.
        EXPECT_EQ(writer.written(), 0) << c.name;
        ::close(fd);
        // The read-only file is untouched, so the bytes after "x" never landed.
        EXPECT_EQ(contents(file), "x") << c.name;
    }
}

}  // namespace
}  // namespace sonvex
