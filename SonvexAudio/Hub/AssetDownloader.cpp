/*
 * Fetches one asset through the caller's HttpSession and stores it, either by holding the whole
 * body in memory for a DataWriter or by streaming it into a temporary file that a FileMover puts
 * in place. Every request comes from requestFor, and every response must pass isSuccess before
 * anything reaches the destination; a failing one becomes Error through rejection. Files created
 * along the way are held by TemporaryFile, which unlinks them unless its path has been cleared
 * after a rename or handoff. The default writer and the copy fallback write a hidden file beside
 * the destination and rename it over the destination.
 */
#include "SonvexAudio/Hub/AssetDownloader.hpp"

#include "Platform/System/PlatformError.hpp"
#include "Platform/System/TextIO.hpp"
#include "SonvexAudio/Core/Logging/AppLogger.hpp"
#include "SonvexAudio/Hub/HttpClient.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <random>
#include <system_error>
#include <utility>
#include <vector>

namespace sonvex::AssetDownloader {

namespace fs = std::filesystem;

namespace {

// The platform's default idle time-out of one request.
constexpr double requestTimeout = 60;

// Wraps an errno value as std::system_error in the generic category, with `what` naming the
// operation and path, e.g. "create /tmp/x".
[[noreturn]] void failWithErrno(int code, const std::string& what) {
    throw std::system_error(code, std::generic_category(), what);
}

// A new, empty file named `prefix` plus a random suffix, open for writing,
// with the permissions any new file gets (0666 less the umask); its path is
// returned in `path`.
int createUniqueFile(const std::string& prefix, std::string& path) {
    // sizeof counts the terminating NUL, which is why the suffix loop divides by sizeof letters -
    // 1.
    static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    // One engine per thread, seeded once, so concurrent callers share no generator state and need
    // no lock.
    thread_local std::mt19937_64 random{std::random_device{}()};
    for (int tries = 0; tries < 100; ++tries) {
        std::string candidate = prefix;
        for (int i = 0; i < 10; ++i) candidate += letters[random() % (sizeof letters - 1)];
        // O_EXCL makes open fail with EEXIST instead of reusing a file that is already there, so
        // the returned descriptor always belongs to a new file.
        const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            path = std::move(candidate);
            return fd;
        }
        // Any error other than a name clash, such as a missing folder or a permission error, ends
        // the attempts at once.
        if (errno != EEXIST) failWithErrno(errno, "create " + candidate);
    }
    // Reached only after 100 consecutive name clashes.
    failWithErrno(EEXIST, "create " + prefix);
}

// Where a file that is renamed over `destination` is written first: beside
// it, hidden.
std::string siblingPrefix(const fs::path& destination) {
    // For "/cache/model.bin" the prefix is "/cache/.model.bin." and the random suffix follows it;
    // staying in the destination's folder keeps the later rename on one file system.
    std::string name(".");
    name.append(destination.filename().string()).append(".");
    return (destination.parent_path() / name).string();
}

// Removes a file the downloader created, whatever happens to the transfer.
struct TemporaryFile {
    std::string path;
    ~TemporaryFile() {
        // An empty path means the file was never created or has been handed on.
        if (!path.empty()) ::unlink(path.c_str());
    }
};

bool isSuccess(const HttpResponse& response) {
    // Only a 2xx HTTP status passes; a response without an HTTP status never does.
    return response.isHTTP && response.statusCode >= 200 && response.statusCode <= 299;
}

Error rejection(const std::string& description, const HttpResponse& response) {
    // -1 stands for a response that has no HTTP status.
    return Error::invalidResponse(description, response.isHTTP ? static_cast<int>(response.statusCode) : -1);
}

HttpRequest requestFor(const std::string& url) {
    HttpRequest request;
    request.url = url;
    request.timeout = requestTimeout;
    request.allowsFileURLs = true;
    return request;
}

// Streams the body of `url` into a new temporary file and returns its path.
// A rejected response leaves no file behind.
std::string downloadToTemporaryFile(const std::string& url, const std::string& description, HttpSession& session,
                                    std::stop_token stopToken) {
    // Owns the temporary file from the moment onResponse creates it until its path is returned.
    TemporaryFile temporary;
    int fd = -1;
    std::optional<HttpResponse> rejected;
    std::exception_ptr writeError;

    TransferHandler handler;
    // The file is created only after a 2xx response, so a rejected response leaves nothing on
    // disk; failures are stored instead of thrown because they arise inside the session's
    // callback.
    handler.onResponse = [&](const HttpResponse& response) {
        if (!isSuccess(response)) {
            rejected = response;
            return false;
        }
        try {
            fd = createUniqueFile((fs::temp_directory_path() / "sonvexaudio-asset-").string(), temporary.path);
        } catch (...) {
            writeError = std::current_exception();
            return false;
        }
        return true;
    };
    handler.onData = [&](const char* bytes, std::size_t count) {
        // errno is read right after writeAll fails, before any other call can change it.
        if (platform::writeAll(fd, std::string_view(bytes, count))) return true;
        writeError =
            std::make_exception_ptr(std::system_error(errno, std::generic_category(), "write " + temporary.path));
        return false;
    };

    std::exception_ptr failure;
    try {
        session.send(requestFor(url), handler, std::move(stopToken));
    } catch (...) {
        failure = std::current_exception();
    }
    // Closed only if it was opened; a close failure is recorded only when nothing else failed, so
    // it never hides an earlier error.
    if (fd >= 0 && ::close(fd) != 0 && !failure && !writeError) {
        writeError =
            std::make_exception_ptr(std::system_error(errno, std::generic_category(), "close " + temporary.path));
    }
    // Precedence: a rejected status, then a local file error, then what send threw, so an error
    // recorded by the handler is raised even if send also threw.
    if (rejected) throw rejection(description, *rejected);
    if (writeError) std::rethrow_exception(writeError);
    if (failure) std::rethrow_exception(failure);
    // exchange returns the path and leaves TemporaryFile empty, so the file survives and now
    // belongs to the caller.
    return std::exchange(temporary.path, std::string());
}

// Copies `source` to a unique file beside `destination` and renames it into
// place, so that a failure leaves nothing at the destination.
void copyIntoPlace(const fs::path& source, const fs::path& destination) {
    // Opened first, so nothing is created beside the destination when the source cannot be read.
    const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) failWithErrno(errno, "open " + source.string());
    TemporaryFile copy;
    int out = -1;
    try {
        out = createUniqueFile(siblingPrefix(destination), copy.path);
        std::vector<char> buffer(1 << 20);
        for (;;) {
            const ssize_t n = ::read(in, buffer.data(), buffer.size());
            // A read interrupted by a signal is retried rather than treated as a failure.
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) failWithErrno(errno, "read " + source.string());
            if (n == 0) break;
            if (!platform::writeAll(out, std::string_view(buffer.data(), static_cast<std::size_t>(n)))) {
                failWithErrno(errno, "write " + copy.path);
            }
        }
    } catch (...) {
        ::close(in);
        // Both descriptors are closed before rethrowing; TemporaryFile then unlinks the partial
        // copy, leaving the destination untouched.
        if (out >= 0) ::close(out);
        throw;
    }
    ::close(in);
    // A failing close stops the rename, so a copy that may be incomplete never replaces the
    // destination.
    if (::close(out) != 0) failWithErrno(errno, "close " + copy.path);
    fs::rename(copy.path, destination);
    // The renamed copy now is the destination and must not be unlinked; the source is removed only
    // after that point.
    copy.path.clear();
    fs::remove(source);
}

}  // namespace

// For example, status 404 and description "vocabulary" give "Unexpected response (status 404)
// while downloading vocabulary".
Error::Error(Kind kind, std::string description, int statusCode)
    : std::runtime_error("Unexpected response (status " + std::to_string(statusCode) + ") while downloading " +
                         description),
      kind_(kind),
      description_(std::move(description)),
      statusCode_(statusCode) {}

Error Error::invalidResponse(std::string description, int statusCode) {
    return Error(Kind::invalidResponse, std::move(description), statusCode);
}

void defaultDataWriter(const std::string& data, const fs::path& destination) {
    TemporaryFile temporary;
    const int fd = createUniqueFile(siblingPrefix(destination), temporary.path);
    const bool written = platform::writeAll(fd, data);
    // Saved before close, which may change errno.
    const int writeErrno = errno;
    // close reports write-back failures on some file systems (NFS).
    if (::close(fd) != 0 && written) failWithErrno(errno, "close " + temporary.path);
    // A write failure is raised with its own errno; close failures are raised only when writing
    // succeeded, so this never competes with one.
    if (!written) failWithErrno(writeErrno, "write " + temporary.path);
    // rename replaces an existing destination in one step, so the destination holds either the old
    // file or the complete new one.
    if (::rename(temporary.path.c_str(), destination.c_str()) != 0) {
        failWithErrno(errno, "rename " + temporary.path + " to " + destination.string());
    }
    // Keeps the renamed file from being unlinked by TemporaryFile.
    temporary.path.clear();
}

void defaultFileMover(const fs::path& temporaryFile, const fs::path& destination) {
    // symlink_status counts a dangling link as present; remove_all removes a link itself rather
    // than its target, and clears a folder at the destination.
    if (fs::exists(fs::symlink_status(destination))) fs::remove_all(destination);
    std::error_code error;
    fs::rename(temporaryFile, destination, error);
    if (!error) return;
    // Only a rename across file systems falls back to copying; every other failure is thrown.
    if (error != std::errc::cross_device_link) {
        throw fs::filesystem_error("cannot move file", temporaryFile, destination, error);
    }
    copyIntoPlace(temporaryFile, destination);
}

fs::path ensure(const Descriptor& descriptor, HttpSession& session, const AppLogger& logger,
                std::stop_token stopToken) {
    const fs::path& destination = descriptor.destinationURL;
    // fs::exists follows links, so an existing folder counts as present and a dangling link does
    // not.
    if (descriptor.skipIfExists && fs::exists(destination)) return destination;

    // A bare file name has no folder to create.
    if (const fs::path folder = destination.parent_path(); !folder.empty()) fs::create_directories(folder);
    logger.info("Downloading " + descriptor.description + "\u2026");

    if (const auto* mode = std::get_if<DataTransfer>(&descriptor.transferMode)) {
        // The whole body is held in memory, and the status is checked before the writer runs, so a
        // rejected response never reaches the destination.
        auto [body, response] = session.data(requestFor(descriptor.remoteURL), std::move(stopToken));
        if (!isSuccess(response)) throw rejection(descriptor.description, response);
        mode->write(body, destination);
    } else {
        const auto& fileMode = std::get<FileTransfer>(descriptor.transferMode);
        TemporaryFile temporary{
            downloadToTemporaryFile(descriptor.remoteURL, descriptor.description, session, std::move(stopToken))};
        // A mover that copies rather than moves leaves the temporary file,
        // which is ours to remove.
        fileMode.move(temporary.path, destination);
    }

    logger.info("Cached " + descriptor.description + " to " + destination.string());
    return destination;
}

std::string fetchData(const std::string& url, const std::string& description, HttpSession& session,
                      const AppLogger& logger, std::stop_token stopToken) {
    logger.debug("Fetching " + description + " from " + url);
    // Same status rule as ensure, but the body goes straight back to the caller and nothing is
    // written to disk.
    auto [body, response] = session.data(requestFor(url), std::move(stopToken));
    if (!isSuccess(response)) throw rejection(description, response);
    return std::move(body);
}

}  // namespace sonvex::AssetDownloader
