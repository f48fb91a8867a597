#include "SonvexAudio/Hub/StreamingDownload.hpp"

#include "Platform/Dispatch/DispatchQueue.hpp"
#include "Platform/Dispatch/DispatchTimer.hpp"
#include "Platform/System/AsciiText.hpp"
#include "Platform/System/AtomicFile.hpp"
#include "Platform/System/PlatformError.hpp"
#include "SonvexAudio/Core/Logging/AppLogger.hpp"
#include "SonvexAudio/Hub/DownloadError.hpp"
#include "SonvexAudio/Hub/ModelCacheStore.hpp"
#include "SonvexAudio/Hub/ModelHub.hpp"
#include "SonvexAudio/Hub/RepositoryClient.hpp"
#include "SonvexAudio/Hub/RetryPolicy.hpp"
#include "SonvexAudio/Hub/WriteBehindFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

namespace sonvex::DownloadUtils {

namespace fs = std::filesystem;

namespace {

std::optional<std::int64_t> parseInteger(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

// The total of "Content-Range": its last "/" piece as an integer.
std::optional<std::int64_t> rangeTotal(const std::string& contentRange) {
    std::vector<std::string_view> pieces;
    std::string_view text = contentRange;
    std::size_t start = 0;
    while (start <= text.size()) {
        const auto slash = text.find('/', start);
        const auto piece = text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (!piece.empty()) pieces.push_back(piece);
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    if (pieces.empty()) return std::nullopt;
    return parseInteger(pieces.back());
}

// Whether a 206 answer is the one a transfer from `resumeOffset` to the end
// asked for: it starts there and ends at the file's last byte, as far as the
// stated total and the published size (when >= 1) tell.
bool rangeAnswersRequest(const ContentRange& range, std::int64_t resumeOffset, std::int64_t expectedSize) {
    if (range.first != resumeOffset) return false;
    if (range.total && range.last != *range.total - 1) return false;
    if (expectedSize >= 1 && range.last != expectedSize - 1) return false;
    return true;
}

// The end (one past the last byte) of a 206 answer's range when it is the one
// a transfer from `resumeOffset` asked for; none for any other.
std::optional<std::int64_t> requestedRangeEnd(const HttpResponse& response, std::int64_t resumeOffset,
                                              std::int64_t expectedSize) {
    const auto header = response.headers.value("Content-Range");
    if (!header) return std::nullopt;
    const auto range = parseContentRange(*header);
    if (!range || !rangeAnswersRequest(*range, resumeOffset, expectedSize)) return std::nullopt;
    return range->last + 1;
}

// The size the body of a successful answer promises: the published size when
// known, else the stated total of a 206 (or its end when the total is "*"),
// else the announced length of a full answer; -1 when nothing tells.
std::int64_t promisedSize(const HttpResponse& response, std::int64_t expectedSize) {
    if (expectedSize >= 1) return expectedSize;
    if (response.statusCode == 206) {
        const auto header = response.headers.value("Content-Range");
        const auto range = header ? parseContentRange(*header) : std::nullopt;
        if (!range) return -1;
        return range->total ? *range->total : range->last + 1;
    }
    return response.expectedContentLength;
}

std::string sizeMismatch(std::int64_t expected, std::int64_t got) {
    return "size mismatch (expected " + std::to_string(expected) + " bytes, got " + std::to_string(got) + ")";
}

// The reason an answer is refused for a type that says HTML; none for any
// other type.
std::optional<std::string> htmlTypeRefusal(const HttpResponse& response) {
    const auto type = response.headers.value("Content-Type");
    if (!type) return std::nullopt;
    const std::string lower = platform::lowercased(*type);
    if (lower.find("text/html") == std::string::npos) return std::nullopt;
    return "server returned Content-Type: " + lower;
}

// The start of the reason an answer is refused for its encoding. Nothing of
// it was written: the partial file and its validator still hold the start of
// the file, and stay for the next attempt.
constexpr std::string_view encodingRefusal = "server sent Content-Encoding: ";

// The answer's "Content-Encoding" when it is not the identity: the body is
// then not the file's bytes (the transfer never decodes).
std::optional<std::string> contentEncoding(const HttpResponse& response) {
    const auto header = response.headers.value("Content-Encoding");
    if (!header) return std::nullopt;
    const std::string value = platform::lowercased(std::string(platform::trimmed(*header)));
    if (value.empty() || value == "identity") return std::nullopt;
    return value;
}

platform::DispatchQueue& watchdogQueue() {
    static platform::DispatchQueue queue("com.sonvexaudio.download.stall-watchdog");
    return queue;
}

std::atomic<void (*)()> restartHook{nullptr};
std::atomic<void (*)(std::int64_t)> hashHook{nullptr};

// An earlier build fetched large files over several connections at once and
// then began the validator file with a line naming how many bytes from the
// start the partial file held without a gap: "gap-free " and the count in 20
// digits. A partial file left in that form by a run that stopped is cut back
// to the count once; the plain validator file follows.
constexpr std::string_view gapFreeTag = "gap-free ";

using Clock = std::chrono::steady_clock;

// How long a connection that has every byte of the file but no stated length
// may stay open before the transfer takes it as finished: long enough for the
// server's close, or for bytes beyond the end to show, and never as long as
// the session's idle time-out.
Clock::duration closeGrace(double stallWindow) {
    const double seconds = stallWindow > 0 ? std::min(stallWindow, 5.0) : 5.0;
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// What the transfer callbacks, the watchdog and the digest's thread share.
struct TransferState {
    std::mutex lock;
    int fd = -1;
    // The body's writer. Set and dropped under `lock`; used by the
    // transfer's thread, and asked how far it has written by the digest's.
    std::unique_ptr<WriteBehindFile> file;
    // Where the next byte of the answer goes; bytes in the file so far, the
    // resumed prefix included.
    std::int64_t position = 0;
    std::int64_t expectedTotal = -1;
    std::exception_ptr writeError;
    // What the watchdog watches: bytes handed to the writer (never
    // decreasing), and the writer's traffic to the disk. Bytes received and
    // still on their way to the disk are progress: a slow disk is not a
    // stalled network.
    std::atomic<std::int64_t> bytesQueued = 0;
    WriteBehindFile::DiskCounters disk;
    std::int64_t queuedAtWindowStart = 0;
    std::atomic<bool> stalled = false;
    bool rangeMismatch = false;
    // The most bytes the file may reach (-1: no bound known).
    std::int64_t sizeLimit = -1;
    // The answer states its length ("Content-Length", or the range of a
    // 206): it is complete only when that many bytes came.
    bool statedLength = false;
    // A 206 without "Content-Length", which only its range frames: the
    // transfer ends it at its last byte.
    bool endsAtLimit = false;
    // When an answer of no stated length brought the file's last byte.
    std::optional<Clock::time_point> everyByteAt;
    // The transfer itself ended the answer after its last byte.
    bool complete = false;
    HttpResponse response;
};

// A digest that cannot be taken while the file arrives is taken once the file
// is complete: slower, never wrong, and never a reason to fail.
void deferDigest(const std::string& path, const std::string& why) {
    logger().warning("Cannot digest " + path + " while it arrives (" + why + "); digesting it once complete");
}

std::exception_ptr writeFailure(const fs::path& destination, int code) {
    return std::make_exception_ptr(
        std::system_error(code, std::generic_category(), "cannot write " + destination.string()));
}

// Empties a partial file that a full (non-range) answer restarts. Only a file
// that holds bytes is truncated: on ext4 a truncation to zero marks the file
// for a flush of everything written to it on close, which on a fresh file
// would turn the close after a large download into a synchronous write-back.
bool startEmpty(int fd) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) return false;
    return status.st_size == 0 || ::ftruncate(fd, 0) == 0;
}

}  // namespace

std::optional<ContentRange> parseContentRange(std::string_view text) {
    if (text.rfind("bytes ", 0) != 0) return std::nullopt;
    text.remove_prefix(6);
    const auto dash = text.find('-');
    const auto slash = text.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return std::nullopt;
    const auto first = parseInteger(text.substr(0, dash));
    const auto last = parseInteger(text.substr(dash + 1, slash - dash - 1));
    if (!first || !last || *first < 0 || *last < *first) return std::nullopt;
    ContentRange range{*first, *last, std::nullopt};
    const std::string_view total = text.substr(slash + 1);
    if (total != "*") {
        range.total = parseInteger(total);
        if (!range.total || *range.total <= *last) return std::nullopt;
    }
    return range;
}

std::int64_t existingByteCount(const fs::path& url) {
    std::error_code error;
    const auto size = fs::file_size(url, error);
    return error ? 0 : static_cast<std::int64_t>(size);
}

void removePartialDownload(const fs::path& partialURL) {
    std::error_code ignored;
    fs::remove(partialURL, ignored);
    fs::remove(fs::path(partialURL.string() + ".etag"), ignored);
}

std::optional<std::string> resumeValidator(const HttpResponse& response) {
    if (auto etag = response.headers.value("ETag"); etag && etag->rfind("W/", 0) != 0) return etag;
    return response.headers.value("Last-Modified");
}

void recordResumeValidator(const HttpResponse& response, const fs::path& etagURL) {
    if (response.statusCode == 206 || response.statusCode < 200 || response.statusCode > 299) return;
    if (const auto validator = resumeValidator(response)) {
        try {
            platform::writeFileAtomically(etagURL, *validator);
        } catch (...) {}
    } else {
        std::error_code ignored;
        fs::remove(etagURL, ignored);
    }
}

void validateDownloadedFile(const fs::path& url, const HttpResponse* response, const std::string& path,
                            std::int64_t expectedSize) {
    if (const auto refusal = response ? htmlTypeRefusal(*response) : std::nullopt) {
        throw DownloadError::invalidArtifact(path, *refusal);
    }
    std::error_code error;
    const auto size = fs::file_size(url, error);
    if (error || size == 0) throw DownloadError::invalidArtifact(path, "empty file");
    if (std::ifstream in{url, std::ios::binary}) {
        std::string head(512, '\0');
        in.read(head.data(), static_cast<std::streamsize>(head.size()));
        head.resize(static_cast<std::size_t>(in.gcount()));
        if (looksLikeHTML(head)) throw DownloadError::invalidArtifact(path, "response body begins with HTML markup");
    }
    if (expectedSize >= 1 && static_cast<std::int64_t>(size) != expectedSize) {
        throw DownloadError::invalidArtifact(path, sizeMismatch(expectedSize, static_cast<std::int64_t>(size)));
    }
}

HttpResponse streamDownload(const HttpRequest& request, const fs::path& destination, std::int64_t resumeOffset,
                            std::int64_t expectedSize, const std::string& path, std::int64_t minStallBytes,
                            double stallWindow, const SessionConfiguration& configuration,
                            const FileProgress& onProgress, const std::function<void(const HttpResponse&)>& onResponse,
                            bool& rangeMismatch, std::stop_token stopToken, PrefixDigest* digest, bool contentChecked) {
    auto state = std::make_shared<TransferState>();
    state->position = resumeOffset;
    std::int64_t base = 0;

    // Reads what is in the file, in order, into the digest while the
    // transfer runs; whatever it has not reached when the transfer ends is
    // read by the caller. It reads through a descriptor of its own: the
    // writer's descriptor is write-only.
    struct Hasher {
        std::atomic<bool> stopping = false;
        // The digest may hold part of a piece: the caller starts it over.
        std::atomic<bool> failed = false;
        std::thread thread;
        void finish() {
            stopping = true;
            if (thread.joinable()) thread.join();
        }
        ~Hasher() { finish(); }
    } hasher;
    const auto startHasher = [&] {
        const int fd = ::open(destination.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            deferDigest(path, std::system_error(errno, std::generic_category(), "cannot open for reading").what());
            return;
        }
        hasher.thread = std::thread([&held = *state, &hasher, &path, digest, fd] {
            struct Closer {
                int fd;
                ~Closer() { ::close(fd); }
            } closer{fd};
            try {
                std::vector<char> buffer(std::size_t{1} << 20);
                while (!hasher.stopping) {
                    // Only bytes the writer has put in the file: none is
                    // missing before them.
                    std::int64_t written = 0;
                    {
                        std::lock_guard guard(held.lock);
                        written = held.file ? held.file->written() : 0;
                    }
                    if (digest->hashed >= written) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(2));
                        continue;
                    }
                    const auto want = static_cast<std::size_t>(
                        std::min<std::int64_t>(static_cast<std::int64_t>(buffer.size()), written - digest->hashed));
                    const ssize_t got = ::pread(fd, buffer.data(), want, static_cast<off_t>(digest->hashed));
                    if (got < 0 && errno == EINTR) continue;
                    if (got < 0) throw std::system_error(errno, std::generic_category(), "cannot read");
                    // Written bytes that are not there: the file changed
                    // under the transfer.
                    if (got == 0) throw std::runtime_error("the file ends before its written bytes");
                    digest->stream->update(buffer.data(), static_cast<std::size_t>(got));
                    digest->hashed += got;
                    if (const auto hook = hashHook.load()) hook(digest->hashed);
                }
            } catch (const std::exception& error) {
                hasher.failed = true;
                deferDigest(path, error.what());
            } catch (...) {
                hasher.failed = true;
                deferDigest(path, "unknown error");
            }
        });
    };

    TransferHandler handler;
    handler.onResponse = [&](const HttpResponse& response) {
        if (response.statusCode < 200 || response.statusCode > 299) {
            if (onResponse) onResponse(response);
            return true;
        }
        if (const auto encoding = contentEncoding(response)) {
            // Encoded bytes are not the file's: nothing of them is written.
            std::lock_guard guard(state->lock);
            state->writeError =
                std::make_exception_ptr(DownloadError::invalidArtifact(path, std::string(encodingRefusal) + *encoding));
            return false;
        }
        std::int64_t limit = expectedSize >= 1 ? expectedSize : -1;
        if (response.statusCode == 206) {
            // The rest of the file the partial one holds the start of: the
            // range asked for, of the version the stored validator names. An
            // answer that names another version is another file's bytes. One
            // that names none may come from a server that ignores "If-Range"
            // and sends its current bytes whatever the partial file holds, or
            // from one whose validator is "Last-Modified", which a 206 need
            // not repeat: it is appended only where the listed digest will
            // check the finished file.
            const auto end = requestedRangeEnd(response, resumeOffset, expectedSize);
            const auto asked = request.headers.value("If-Range");
            const auto named = resumeValidator(response);
            if (!end || (asked && (named ? *named != *asked : !contentChecked))) {
                std::lock_guard guard(state->lock);
                state->rangeMismatch = true;
                return false;
            }
            base = resumeOffset;
            limit = *end;
        } else if (expectedSize >= 1 && response.expectedContentLength >= 0 &&
                   response.expectedContentLength != expectedSize) {
            // A whole file of another size than the published one: not the
            // listed file (a listing older than the file, say), however many
            // of its bytes would fit. Refused before anything is written; a
            // type that already says HTML keeps its own reason.
            const std::string reason =
                htmlTypeRefusal(response).value_or(sizeMismatch(expectedSize, response.expectedContentLength));
            std::lock_guard guard(state->lock);
            state->writeError = std::make_exception_ptr(DownloadError::invalidArtifact(path, reason));
            return false;
        } else if (limit < 0 && response.expectedContentLength >= 0) {
            limit = response.expectedContentLength;
        }
        const int fd = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        bool opened = fd >= 0;
        if (opened && response.statusCode != 206) {
            if (const auto hook = restartHook.load()) hook();
            opened = startEmpty(fd);
        }
        if (!opened || (response.statusCode == 206 && ::lseek(fd, 0, SEEK_END) != base)) {
            const int code = errno;
            if (fd >= 0) ::close(fd);
            std::lock_guard guard(state->lock);
            state->writeError = std::make_exception_ptr(
                std::system_error(code, std::generic_category(), "cannot open " + destination.string()));
            return false;
        }
        // The validator of a full answer is stored only now that the old
        // bytes are gone: a process killed in between must not find them
        // under the new validator and resume after them.
        if (onResponse) onResponse(response);
        std::int64_t total = -1;
        if (const auto range = response.headers.value("Content-Range"); range && rangeTotal(*range)) {
            total = *rangeTotal(*range);
        } else if (response.expectedContentLength >= 0) {
            total = base + response.expectedContentLength;
        }
        // Room for the rest of the file up front, so that the writes find
        // their blocks instead of allocating them one by one. Only for the
        // published size: a server's own claim could reserve any amount. The
        // file keeps its size, so only the bytes written count for a
        // resumption.
        if (expectedSize >= 1 && limit > base) ::fallocate(fd, FALLOC_FL_KEEP_SIZE, base, limit - base);
        auto file = std::make_unique<WriteBehindFile>(fd, base, WriteBehindFile::defaultBlockSize,
                                                      WriteBehindFile::defaultBlockCount, &state->disk);

        if (digest && response.statusCode != 206) digest->restart();
        {
            std::lock_guard guard(state->lock);
            state->fd = fd;
            state->file = std::move(file);
            state->position = base;
            state->expectedTotal = total;
            state->sizeLimit = limit;
            state->statedLength = response.statusCode == 206 || response.expectedContentLength >= 0;
            state->endsAtLimit = response.statusCode == 206 && response.expectedContentLength < 0;
            state->response = response;
        }
        if (digest) startHasher();
        return true;
    };
    handler.onData = [&](const char* bytes, std::size_t count) {
        WriteBehindFile* file = nullptr;
        {
            std::lock_guard guard(state->lock);
            if (state->fd < 0) return state->writeError == nullptr;  // an error status: body dropped
            if (state->writeError) return false;
            const std::int64_t reached = state->position + static_cast<std::int64_t>(count);
            if (state->sizeLimit >= 0 && reached > state->sizeLimit) {
                // More than the file can hold: not the file, whatever room
                // the disk has for it. Nothing of this chunk is written, so
                // a disk with no room beyond the file cannot turn the refusal
                // into a write failure that keeps the start of another
                // body. The error names the size the body reached.
                state->writeError = std::make_exception_ptr(
                    DownloadError::invalidArtifact(path, sizeMismatch(state->sizeLimit, reached)));
                return false;
            }
            file = state->file.get();
        }
        // Outside the lock: the copy may wait for the disk, and the watchdog
        // must not wait with it.
        if (!file->append(bytes, count)) {
            std::lock_guard guard(state->lock);
            state->writeError = writeFailure(destination, file->error());
            return false;
        }
        state->bytesQueued += static_cast<std::int64_t>(count);
        std::int64_t position = 0;
        std::int64_t total = 0;
        bool complete = false;
        {
            std::lock_guard guard(state->lock);
            state->position += static_cast<std::int64_t>(count);
            position = state->position;
            total = state->expectedTotal;
            if (state->sizeLimit >= 0 && position == state->sizeLimit) {
                if (state->endsAtLimit) {
                    complete = state->complete = true;
                } else if (!state->statedLength && !state->everyByteAt) {
                    state->everyByteAt = Clock::now();
                }
            }
        }
        if (onProgress) onProgress(position, total);
        return !complete;
    };
    // A server may hold the connection open after the file's last byte of an
    // answer that the close ends (or send no last chunk): the file is
    // complete, and nothing is left to wait for but bytes that would make it
    // too long. An answer that states its length is complete only with all
    // of it.
    handler.shouldAbort = [&] {
        if (state->stalled) return true;
        std::lock_guard guard(state->lock);
        if (!state->everyByteAt || Clock::now() - *state->everyByteAt < closeGrace(stallWindow)) return false;
        state->complete = true;
        return true;
    };

    std::unique_ptr<platform::DispatchTimer> watchdog;
    if (minStallBytes >= 1 && stallWindow > 0) {
        std::weak_ptr<TransferState> weak = state;
        const auto interval = std::chrono::nanoseconds(static_cast<std::int64_t>(stallWindow * 1e9));
        watchdog = std::make_unique<platform::DispatchTimer>(
            watchdogQueue(), std::max(interval, std::chrono::nanoseconds(1)), [weak, minStallBytes, stallWindow, path] {
                const auto held = weak.lock();
                if (!held) return;
                {
                    std::lock_guard guard(held->lock);
                    // A transfer already refused (a body beyond the file, a
                    // failed write) is ending on that error: calling it
                    // stalled would keep what the refusal deletes.
                    if (held->stalled || held->complete || held->writeError) return;
                    // A resumed transfer's first window counts only the bytes
                    // that arrive in it, so one that stalls at once is caught
                    // by the first tick.
                    const std::int64_t queued = held->bytesQueued;
                    const std::int64_t progress = queued - held->queuedAtWindowStart;
                    held->queuedAtWindowStart = queued;
                    // Waiting for the close after the last byte is no stall.
                    if (progress >= minStallBytes || held->disk.handedOver > held->disk.settled || held->everyByteAt) {
                        return;
                    }
                    held->stalled = true;
                }
                logger().warning("Download of " + path + " stalled (<" + std::to_string(minStallBytes) + " bytes in " +
                                 std::to_string(static_cast<long long>(stallWindow)) + "s); cancelling for retry.");
            });
        watchdog->start();
    }

    HttpSession session(configuration);
    std::exception_ptr failure;
    HttpResponse response;
    try {
        response = session.send(request, handler, stopToken);
    } catch (...) {
        failure = std::current_exception();
    }
    {
        std::lock_guard guard(state->lock);
        if (state->complete && !state->stalled) {
            // The transfer ended the answer itself after its last byte.
            failure = nullptr;
            response = state->response;
        }
    }
    session.invalidate();

    // Whatever way the transfer ended, the bytes it took belong in the file:
    // a later attempt resumes after them. Only this thread changes the
    // writer, so it needs the lock only to hand it over.
    WriteBehindFile* writer = nullptr;
    {
        std::lock_guard guard(state->lock);
        writer = state->file.get();
    }
    if (writer && !writer->flush()) {
        std::lock_guard guard(state->lock);
        if (!state->writeError) state->writeError = writeFailure(destination, writer->error());
    }
    hasher.finish();
    if (hasher.failed) digest->restart();
    if (watchdog) watchdog->cancel();
    std::unique_ptr<WriteBehindFile> file;
    {
        std::lock_guard guard(state->lock);
        file = std::move(state->file);
    }
    file.reset();

    std::lock_guard guard(state->lock);
    if (state->fd >= 0) {
        ::close(state->fd);
        state->fd = -1;
    }
    rangeMismatch = state->rangeMismatch;
    if (state->stalled) throw DownloadError::stalled(path, stallWindow);
    if (state->writeError) std::rethrow_exception(state->writeError);
    if (rangeMismatch) return response;
    if (failure) std::rethrow_exception(failure);
    return response;
}

namespace {

void requireDigest(const std::string& path, const std::string& expected, const std::string& actual) {
    if (actual == expected) return;
    throw DownloadError::invalidArtifact(path,
                                         "content digest mismatch (expected " + expected + ", got " + actual + ")");
}

// Reads the rest of the file into `digest` and checks the whole against
// `expected`.
void finishDigest(const fs::path& partialURL, PrefixDigest& digest, const std::string& expected,
                  const std::string& path) {
    const int fd = ::open(partialURL.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + partialURL.string());
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    std::vector<char> buffer(std::size_t{1} << 20);
    for (;;) {
        const ssize_t got = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(digest.hashed));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw std::system_error(errno, std::generic_category(), "cannot read " + partialURL.string());
        if (got == 0) break;
        digest.stream->update(buffer.data(), static_cast<std::size_t>(got));
        digest.hashed += got;
    }
    requireDigest(path, expected, digest.stream->finishHex());
}

}  // namespace

PrefixDigest::PrefixDigest(platform::DigestAlgorithm algorithm, std::string header)
    : algorithm(algorithm),
      header(std::move(header)),
      stream(std::make_unique<platform::DigestStream>(algorithm, this->header)) {}

void PrefixDigest::restart() {
    stream = std::make_unique<platform::DigestStream>(algorithm, header);
    hashed = 0;
}

void checkContent(const fs::path& partialURL, const std::optional<RemoteFile::ContentID>& contentID,
                  const std::string& path) {
    if (!contentID) return;
    const std::int64_t size = existingByteCount(partialURL);
    const auto digests = contentDigests(*contentID, path, partialURL, static_cast<std::uint64_t>(size));
    if (digests) requireDigest(path, digests->expected, digests->actual);
}

void setRestartHookForTesting(void (*hook)()) { restartHook = hook; }

void setHashHookForTesting(void (*hook)(std::int64_t hashed)) { hashHook = hook; }

fs::path resumableDownload(const HttpRequest& baseRequest, const fs::path& partialURL, const fs::path& etagURL,
                           std::int64_t expectedSize, const std::string& path, int attempt,
                           const DownloadConfig& config,
                           const std::optional<SessionConfiguration>& sessionConfiguration,
                           const FileProgress& onProgress, std::stop_token stopToken,
                           const std::optional<RemoteFile::ContentID>& contentID) {
    if (ModelHub::offlineMode()) throw DownloadError::networkDisabled("download(" + path + ")");
    std::int64_t existing = existingByteCount(partialURL);
    HttpRequest request = baseRequest;
    std::int64_t resumeOffset = 0;

    std::optional<std::string> validator;
    if (std::ifstream in{etagURL, std::ios::binary}) {
        std::stringstream read;
        read << in.rdbuf();
        const std::string text = read.str();
        validator = std::string(platform::trimmed(text));
        if (text.rfind(gapFreeTag, 0) == 0) {
            // Only the start the count names is known to hold no gap. A
            // count that cannot be read leaves nothing to trust (an empty
            // validator).
            const auto newline = text.find('\n');
            std::int64_t count = -1;
            if (newline != std::string::npos) {
                count = parseInteger(std::string_view(text).substr(gapFreeTag.size(), newline - gapFreeTag.size()))
                            .value_or(-1);
            }
            validator = count >= 0 ? std::string(platform::trimmed(text.substr(newline + 1))) : "";
            if (count >= 0 && !validator->empty() && existing > count) {
                std::error_code error;
                fs::resize_file(partialURL, static_cast<std::uintmax_t>(count), error);
                if (error) validator = "";
                existing = existingByteCount(partialURL);
            }
            // Without gaps again: the plain validator says so.
            if (!validator->empty()) {
                try {
                    platform::writeFileAtomically(etagURL, *validator);
                } catch (...) {}
            }
        }
    }
    if (!validator) {
        if (existing >= 1) removePartialDownload(partialURL);
    } else if (existing < 1) {
        // Nothing to resume; the response hook replaces the stale validator.
    } else if (validator->empty()) {
        removePartialDownload(partialURL);
    } else if (expectedSize < 1 || existing < expectedSize) {
        request.headers.add("Range", "bytes=" + std::to_string(existing) + "-");
        request.headers.add("If-Range", *validator);
        logger().info("Resuming " + path + " from byte " + std::to_string(existing) + " (attempt " +
                      std::to_string(attempt) + ")");
        resumeOffset = existing;
    } else {
        try {
            validateDownloadedFile(partialURL, nullptr, path, expectedSize);
            checkContent(partialURL, contentID, path);
            std::error_code ignored;
            fs::remove(etagURL, ignored);
            return partialURL;
        } catch (const DownloadError&) {
            removePartialDownload(partialURL);
        }
    }

    const SessionConfiguration configuration =
        sessionConfiguration ? *sessionConfiguration : ModelHub::session().configuration();
    const auto hook = [&etagURL](const HttpResponse& response) { recordResumeValidator(response, etagURL); };
    bool rangeMismatch = false;
    // With the published size the digest is taken while the file arrives.
    const std::optional<ListedDigest> listed = contentID ? listedDigest(*contentID, path) : std::nullopt;
    std::optional<PrefixDigest> digest;
    if (listed && expectedSize >= 1) {
        digest.emplace(listed->algorithm, listed->header(static_cast<std::uint64_t>(expectedSize)));
    }
    const auto transfer = [&](const HttpRequest& sent, std::int64_t offset) {
        try {
            return streamDownload(sent, partialURL, offset, expectedSize, path, config.minStallBytes,
                                  config.stallWindow, configuration, onProgress, hook, rangeMismatch, stopToken,
                                  digest ? &*digest : nullptr, listed.has_value());
        } catch (const DownloadError& error) {
            // A body beyond the file's size condemns what was written.
            const auto* refused = error.as<DownloadError::InvalidArtifact>();
            if (refused && !refused->reason.starts_with(encodingRefusal)) removePartialDownload(partialURL);
            throw;
        }
    };
    HttpResponse response = transfer(request, resumeOffset);
    if (rangeMismatch) {
        // The server answered a range other than the one asked for, or of
        // another version, or of none with nothing to check the file:
        // appending it would corrupt the file, so start over from the first
        // byte.
        logger().warning("Server answered " + path + " with other than bytes " + std::to_string(resumeOffset) +
                         " to the end of the version on disk; restarting from byte 0");
        removePartialDownload(partialURL);
        response = transfer(baseRequest, 0);
        if (rangeMismatch) throw DownloadError::invalidArtifact(path, "server answered an unrequested range");
    }

    const long status = response.statusCode;
    if (status == 429 || status == 503) {
        DownloadError limited =
            DownloadError::rateLimited(static_cast<int>(status), "Rate limited while downloading " + path + " (HTTP " +
                                                                     std::to_string(status) + ")");
        if (const auto seconds = retryAfterSeconds(response)) {
            throw RetryPolicy::RetryAfterHint(std::make_exception_ptr(limited), *seconds);
        }
        throw limited;
    }
    if (status == 416) {
        removePartialDownload(partialURL);
        throw DownloadError::invalidArtifact(path, "server rejected resume range (416)");
    }
    if (status < 200 || status > 299) {
        throw DownloadError::downloadFailed(path, std::make_exception_ptr(platform::httpStatusError(status)));
    }
    try {
        // With the published size unknown, the size the answer itself stated
        // is what the file must hold.
        validateDownloadedFile(partialURL, &response, path, promisedSize(response, expectedSize));
        if (digest) {
            finishDigest(partialURL, *digest, listed->expected, path);
        } else if (listed) {
            checkContent(partialURL, contentID, path);
        }
    } catch (...) {
        removePartialDownload(partialURL);
        throw;
    }
    std::error_code ignored;
    fs::remove(etagURL, ignored);
    return partialURL;
}

}  // namespace sonvex::DownloadUtils
