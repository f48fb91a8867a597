/*
 * Flushes file descriptors and folders to storage, retrying fsync whenever a signal interrupts it.
 */
#include "Platform/System/FileSync.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace platform {

void fullSync(int fd) {
    // EINTR retries the fsync; any other error throws with its errno.
    while (::fsync(fd) != 0) {
        if (errno != EINTR) {
            throw std::system_error(errno, std::generic_category(), "fsync");
        }
    }
}

void syncDirectory(const std::filesystem::path& directory) {
    int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        throw std::system_error(errno, std::generic_category(), "open " + directory.string());
    }
    // The descriptor is closed on both the failing and the succeeding path before control leaves.
    try {
        fullSync(fd);
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
}

}  // namespace platform
