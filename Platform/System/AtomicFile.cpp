/*
 * Replaces a file by writing the bytes to a sibling temporary file, optionally flushing it, then
 * renaming it over the target, so readers see the old or the new file whole. Once the temporary
 * exists, every failure goes through abandon, which closes it if still open, removes it and throws
 * std::system_error, so the target is left as it was.
 */
#include "Platform/System/AtomicFile.hpp"

#include "Platform/System/FileSync.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

namespace platform {

namespace {

[[noreturn]] void fail(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

}  // namespace

void writeFileAtomically(const std::filesystem::path& path, std::string_view bytes, bool fsync) {
    std::filesystem::path temporary = path;
    // For "data.json" the temporary is "data.json.tmp" in the same folder, so the rename stays
    // within one file system.
    temporary += ".tmp";

    // A fresh file under the temporary name: whatever holds that name (a
    // symbolic link included) is removed, not written through.
    if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) {
        fail(errno, "create " + temporary.string());
    }
    // O_EXCL with O_NOFOLLOW makes creation fail rather than reuse a file or link that appeared
    // after the unlink.
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        fail(errno, "create " + temporary.string());
    }
    // fd is captured by reference, so after fd becomes -1 following close, abandon does not close
    // it a second time.
    auto abandon = [&](int error, const std::string& what) {
        if (fd >= 0) {
            ::close(fd);
        }
        ::unlink(temporary.c_str());
        fail(error, what);
    };

    std::size_t written = 0;
    // write may store fewer bytes than asked, so the loop resumes from the offset reached; EINTR
    // retries the same remainder.
    while (written < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            abandon(errno, "write " + temporary.string());
        }
        written += static_cast<std::size_t>(n);
    }
    if (fsync) {
        try {
            fullSync(fd);
        } catch (const std::system_error& error) {
            abandon(error.code().value(), "fsync " + temporary.string());
        }
    }
    // close reports write-back failures on some file systems (NFS).
    int closed = ::close(fd);
    fd = -1;
    // An interrupted close is not counted as a failure; any other close error abandons the file
    // before the rename.
    if (closed != 0 && errno != EINTR) {
        abandon(errno, "close " + temporary.string());
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        abandon(errno, "rename " + temporary.string() + " to " + path.string());
    }
    // The folder is flushed after the rename so the new name itself survives a crash; a bare file
    // name has an empty parent, hence ".".
    if (fsync) {
        auto folder = path.parent_path();
        syncDirectory(folder.empty() ? std::filesystem::path(".") : folder);
    }
}

}  // namespace platform
