#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace sonvex {

// Appends a transfer's body to an open file from a thread of its own, so that
// the network keeps arriving while the page cache takes the previous bytes.
// Bytes are gathered into large blocks and handed over a block at a time;
// they reach the file in writes several times a network chunk's size, which
// cost a fraction of one write per chunk and let the page cache use larger
// folios. A body smaller than one block never starts the thread: flush()
// writes it on the caller's thread.
//
// The bytes go to the file from `offset` on, whatever the descriptor's own
// position. One thread appends and flushes; the file descriptor stays the
// caller's.
class WriteBehindFile {
public:
    static constexpr std::size_t defaultBlockSize = std::size_t{1} << 20;
    static constexpr std::size_t defaultBlockCount = 4;

    // Bytes handed to the disk, and those of them already in the file (or
    // dropped after a failed write): their difference is what is still on
    // its way to the disk. Any thread may read them.
    struct DiskCounters {
        std::atomic<std::int64_t> handedOver = 0;
        std::atomic<std::int64_t> settled = 0;
    };

    WriteBehindFile(int fd, std::int64_t offset, std::size_t blockSize = defaultBlockSize,
                    std::size_t blockCount = defaultBlockCount, DiskCounters* counters = nullptr);
    // Writes what is still queued (errors are then dropped: call flush() to
    // see them).
    ~WriteBehindFile();
    WriteBehindFile(const WriteBehindFile&) = delete;
    WriteBehindFile& operator=(const WriteBehindFile&) = delete;

    // Queues `count` bytes after those queued before. Waits while every block
    // is full and still being written. False once a failed write has come to
    // light (when a block is handed over): the bytes are then dropped, and
    // error() holds the errno.
    bool append(const char* bytes, std::size_t count);
    // Writes everything queued and waits for it. False when any write failed.
    bool flush();
    // The errno of the first failed write, 0 when none failed.
    int error() const;
    // Where the next appended byte goes.
    std::int64_t end() const noexcept { return end_; }
    // The end of the bytes in the file so far: everything between the
    // starting offset and it has been written. Any
    // thread may ask.
    std::int64_t written() const noexcept { return written_.load(); }

    // Tests only: called with the offset and size of every write before it
    // is made (null: none), and, with `after`, once it is done, whether it
    // failed or not. Lets a test stand in for a slow disk, or stop the
    // process between writes.
    using WriteHook = void (*)(std::int64_t offset, std::size_t size);
    static void setWriteHookForTesting(WriteHook hook, WriteHook after = nullptr);

private:
    struct Block {
        std::unique_ptr<char[]> bytes;
        std::size_t size = 0;
    };

    void handOver();
    void writeLoop();
    bool writeBlock(const Block& block);
    void count(std::atomic<std::int64_t> DiskCounters::*counter, std::size_t bytes);

    int fd_;
    // Where the next block goes; advanced by the thread that writes it.
    std::int64_t offset_;
    std::size_t blockSize_;
    std::size_t blockCount_;
    DiskCounters* counters_;
    // The block being filled, and the offset after it: touched by the
    // appending thread only.
    Block current_;
    std::int64_t end_;
    std::atomic<std::int64_t> written_;
    bool failed_ = false;

    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::deque<Block> queued_;
    std::vector<Block> spare_;
    std::size_t allocated_ = 0;
    bool writing_ = false;
    bool stopping_ = false;
    int error_ = 0;
    std::thread writer_;
};

}  // namespace sonvex
