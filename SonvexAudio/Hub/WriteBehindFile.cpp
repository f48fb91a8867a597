#include "SonvexAudio/Hub/WriteBehindFile.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <unistd.h>

namespace sonvex {

namespace {

// The page cache gives a write folios as large as the write itself: a write
// of a megabyte asks the kernel for contiguous megabytes, which on a machine
// whose memory is fragmented (after many small files, say) costs compaction
// and made some large downloads several times slower. 64 KiB folios keep
// most of the gain over 4 KiB pages and are found readily.
constexpr std::size_t writeSize = std::size_t{64} << 10;

std::atomic<WriteBehindFile::WriteHook> writeHook{nullptr};
std::atomic<WriteBehindFile::WriteHook> afterWriteHook{nullptr};

}  // namespace

WriteBehindFile::WriteBehindFile(int fd, std::int64_t offset, std::size_t blockSize, std::size_t blockCount,
                                 DiskCounters* counters)
    : fd_(fd),
      offset_(offset),
      blockSize_(std::max<std::size_t>(blockSize, 1)),
      blockCount_(std::max<std::size_t>(blockCount, 2)),
      counters_(counters),
      end_(offset),
      written_(offset) {}

void WriteBehindFile::setWriteHookForTesting(WriteHook hook, WriteHook after) {
    writeHook = hook;
    afterWriteHook = after;
}

void WriteBehindFile::count(std::atomic<std::int64_t> DiskCounters::*counter, std::size_t bytes) {
    if (counters_) counters_->*counter += static_cast<std::int64_t>(bytes);
}

WriteBehindFile::~WriteBehindFile() {
    flush();
    if (writer_.joinable()) {
        {
            std::lock_guard guard(lock_);
            stopping_ = true;
        }
        changed_.notify_all();
        writer_.join();
    }
}

int WriteBehindFile::error() const {
    std::lock_guard guard(lock_);
    return error_;
}

bool WriteBehindFile::append(const char* bytes, std::size_t count) {
    if (failed_) return false;
    while (count > 0) {
        if (!current_.bytes) {
            std::unique_lock guard(lock_);
            // One block may be filling while the others wait for the disk:
            // beyond that the network waits too, so memory stays bounded.
            changed_.wait(guard, [&] { return error_ != 0 || !spare_.empty() || allocated_ < blockCount_; });
            if (error_ != 0) {
                failed_ = true;
                return false;
            }
            if (!spare_.empty()) {
                current_ = std::move(spare_.back());
                spare_.pop_back();
            } else {
                ++allocated_;
                guard.unlock();
                current_.bytes.reset(new char[blockSize_]);
            }
            current_.size = 0;
        }
        const std::size_t piece = std::min(count, blockSize_ - current_.size);
        std::memcpy(current_.bytes.get() + current_.size, bytes, piece);
        current_.size += piece;
        end_ += static_cast<std::int64_t>(piece);
        bytes += piece;
        count -= piece;
        if (current_.size == blockSize_) handOver();
    }
    return !failed_;
}

void WriteBehindFile::handOver() {
    {
        std::lock_guard guard(lock_);
        count(&DiskCounters::handedOver, current_.size);
        if (error_ != 0) {
            failed_ = true;
            count(&DiskCounters::settled, current_.size);
            current_.size = 0;
            spare_.push_back(std::move(current_));
            current_ = Block{};
            return;
        }
        queued_.push_back(std::move(current_));
        current_ = Block{};
        if (!writer_.joinable()) writer_ = std::thread([this] { writeLoop(); });
    }
    changed_.notify_all();
}

bool WriteBehindFile::flush() {
    if (!writer_.joinable()) {
        // Everything fitted in one block: no thread was needed.
        if (current_.bytes && current_.size > 0) {
            count(&DiskCounters::handedOver, current_.size);
            const bool written = writeBlock(current_);
            const int code = errno;
            count(&DiskCounters::settled, current_.size);
            std::lock_guard guard(lock_);
            if (!written && error_ == 0) error_ = code;
        }
        current_.size = 0;
        failed_ = error() != 0;
        return !failed_;
    }
    if (current_.bytes && current_.size > 0) {
        handOver();
    } else if (current_.bytes) {
        std::lock_guard guard(lock_);
        spare_.push_back(std::move(current_));
        current_ = Block{};
    }
    std::unique_lock guard(lock_);
    changed_.wait(guard, [&] { return queued_.empty() && !writing_; });
    failed_ = error_ != 0;
    return !failed_;
}

bool WriteBehindFile::writeBlock(const Block& block) {
    const char* bytes = block.bytes.get();
    std::size_t left = block.size;
    while (left > 0) {
        const std::int64_t at = offset_;
        const std::size_t size = std::min(left, writeSize);
        if (const WriteHook hook = writeHook.load()) hook(at, size);
        const ssize_t done = ::pwrite(fd_, bytes, size, static_cast<off_t>(at));
        const int code = errno;
        if (done > 0) {
            bytes += done;
            left -= static_cast<std::size_t>(done);
            offset_ += done;
            written_ = offset_;
        }
        if (const WriteHook hook = afterWriteHook.load()) hook(at, size);
        if (done < 0 && code == EINTR) continue;
        if (done <= 0) {
            errno = done == 0 ? EIO : code;
            return false;
        }
    }
    return true;
}

void WriteBehindFile::writeLoop() {
    std::unique_lock guard(lock_);
    for (;;) {
        changed_.wait(guard, [&] { return !queued_.empty() || stopping_; });
        if (queued_.empty()) return;
        Block block = std::move(queued_.front());
        queued_.pop_front();
        writing_ = true;
        // After a failure the rest is dropped: the file must not get bytes
        // beyond a gap.
        const bool skip = error_ != 0;
        guard.unlock();
        const bool written = skip || writeBlock(block);
        const int code = written ? 0 : errno;
        count(&DiskCounters::settled, block.size);
        guard.lock();
        if (!written && error_ == 0) error_ = code;
        writing_ = false;
        block.size = 0;
        spare_.push_back(std::move(block));
        changed_.notify_all();
    }
}

}  // namespace sonvex
