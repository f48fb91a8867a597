/*
 * Loads a whole file as read-only bytes. Regular non-empty files are mapped with mmap; anything
 * else is read in 64 KiB chunks into an owned vector. The destructor unmaps only when the mapping
 * path was taken.
 */
#include "SonvexAudio/Core/Audio/MappedData.hpp"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sonvex {

namespace {

// Closes the descriptor on every exit, including the throws from fail.
struct FileDescriptor {
    int fd = -1;
    ~FileDescriptor() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

// Reads errno at the throw, so it must follow the failing system call directly, or errno must be
// set first, as the directory check does.
[[noreturn]] void fail(const std::filesystem::path& path, const char* what) {
    throw std::system_error(errno, std::generic_category(), std::string(what) + " " + path.string());
}

}  // namespace

std::shared_ptr<const MappedData> MappedData::read(const std::filesystem::path& path) {
    FileDescriptor file;
    file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file.fd < 0) {
        fail(path, "cannot open");
    }
    struct stat info {};
    if (::fstat(file.fd, &info) != 0) {
        fail(path, "cannot read the attributes of");
    }
    if (S_ISDIR(info.st_mode)) {
        errno = EISDIR;
        fail(path, "cannot read");
    }

    std::shared_ptr<MappedData> result(new MappedData());
    // mmap rejects a zero length, so empty files fall through to the read loop and end with no
    // bytes.
    if (S_ISREG(info.st_mode) && info.st_size > 0) {
        void* address = ::mmap(nullptr, static_cast<std::size_t>(info.st_size), PROT_READ, MAP_PRIVATE, file.fd, 0);
        if (address != MAP_FAILED) {
            result->data_ = static_cast<const std::byte*>(address);
            result->size_ = static_cast<std::size_t>(info.st_size);
            result->mapped_ = true;
            return result;
        }
    }

    // Not mappable: read it whole.
    std::byte chunk[65536];
    for (;;) {
        const ssize_t got = ::read(file.fd, chunk, sizeof chunk);
        if (got < 0) {
            // A read interrupted by a signal is retried rather than reported.
            if (errno == EINTR) {
                continue;
            }
            fail(path, "cannot read");
        }
        if (got == 0) {
            break;
        }
        result->copy_.insert(result->copy_.end(), chunk, chunk + got);
    }
    // data_ is set only after the loop, since each insert may move the vector's buffer.
    result->data_ = result->copy_.data();
    result->size_ = result->copy_.size();
    return result;
}

MappedData::~MappedData() {
    if (mapped_) {
        ::munmap(const_cast<std::byte*>(data_), size_);
    }
}

}  // namespace sonvex
