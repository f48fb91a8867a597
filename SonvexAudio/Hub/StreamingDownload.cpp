#include "SonvexAudio/Hub/StreamingDownload.hpp"

#include "Platform/Dispatch/DispatchQueue.hpp"
#include "Platform/Dispatch/DispatchTimer.hpp"
#include "Platform/System/AtomicFile.hpp"
#include "Platform/System/PlatformError.hpp"
#include "SonvexAudio/Core/Logging/AppLogger.hpp"
#include "SonvexAudio/Hub/DownloadError.hpp"
#include "SonvexAudio/Hub/ModelCacheStore.hpp"
#include "SonvexAudio/Hub/ModelHub.hpp"
#include "SonvexAudio/Hub/RepositoryClient.hpp"
#include "SonvexAudio/Hub/RetryPolicy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>

namespace sonvex::DownloadUtils {

namespace fs = std::filesystem;

namespace {

std::string lowercased(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n\v\f");
    if (first == std::string::npos) return "";
    const auto last = text.find_last_not_of(" \t\r\n\v\f");
    return text.substr(first, last - first + 1);
}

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

platform::DispatchQueue& watchdogQueue() {
    static platform::DispatchQueue queue("com.sonvexaudio.download.stall-watchdog");
    return queue;
}

// What the transfer callbacks, the watchdog and the caller share.
struct TransferState {
    std::mutex lock;
    int fd = -1;
    std::int64_t bytesWritten = 0;
    std::int64_t expectedTotal = -1;
    std::exception_ptr writeError;
    std::int64_t bytesAtWindowStart = 0;
    bool stalled = false;
    bool rangeMismatch = false;
    // The most bytes the file may reach (-1: no bound known).
    std::int64_t sizeLimit = -1;
};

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
    if (response) {
        if (const auto type = response->headers.value("Content-Type")) {
            const std::string lower = lowercased(*type);
            if (lower.find("text/html") != std::string::npos) {
                throw DownloadError::invalidArtifact(path, "server returned Content-Type: " + lower);
            }
        }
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
        throw DownloadError::invalidArtifact(path, "size mismatch (expected " + std::to_string(expectedSize) +
                                                       " bytes, got " + std::to_string(size) + ")");
    }
}

HttpResponse streamDownload(const HttpRequest& request, const fs::path& destination, std::int64_t resumeOffset,
                            std::int64_t expectedSize, const std::string& path, std::int64_t minStallBytes,
                            double stallWindow, const SessionConfiguration& configuration,
                            const FileProgress& onProgress, const std::function<void(const HttpResponse&)>& onResponse,
                            bool& rangeMismatch, std::stop_token stopToken) {
    auto state = std::make_shared<TransferState>();
    // A resumed transfer's first window counts from the bytes already there,
    // so one that stalls at once is caught by the first tick.
    state->bytesWritten = resumeOffset;
    state->bytesAtWindowStart = resumeOffset;

    TransferHandler handler;
    handler.onResponse = [&](const HttpResponse& response) {
        if (onResponse) onResponse(response);
        if (response.statusCode < 200 || response.statusCode > 299) return true;
        std::int64_t base = 0;
        std::int64_t limit = expectedSize >= 1 ? expectedSize : -1;
        if (response.statusCode == 206) {
            const auto header = response.headers.value("Content-Range");
            const auto range = header ? parseContentRange(*header) : std::nullopt;
            if (!range || !rangeAnswersRequest(*range, resumeOffset, expectedSize)) {
                std::lock_guard guard(state->lock);
                state->rangeMismatch = true;
                return false;
            }
            base = resumeOffset;
            limit = range->last + 1;
        } else if (limit < 0 && response.expectedContentLength >= 0) {
            limit = response.expectedContentLength;
        }
        const int fd = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0 || (response.statusCode == 206 ? ::lseek(fd, 0, SEEK_END) < 0 : !startEmpty(fd)) ||
            (response.statusCode == 206 && ::lseek(fd, 0, SEEK_END) != base)) {
            const int code = errno;
            if (fd >= 0) ::close(fd);
            std::lock_guard guard(state->lock);
            state->writeError = std::make_exception_ptr(
                std::system_error(code, std::generic_category(), "cannot open " + destination.string()));
            return false;
        }
        std::int64_t total = -1;
        if (const auto range = response.headers.value("Content-Range"); range && rangeTotal(*range)) {
            total = *rangeTotal(*range);
        } else if (response.expectedContentLength >= 0) {
            total = base + response.expectedContentLength;
        }
        std::lock_guard guard(state->lock);
        state->fd = fd;
        state->bytesWritten = base;
        state->bytesAtWindowStart = base;
        state->expectedTotal = total;
        state->sizeLimit = limit;
        return true;
    };
    handler.onData = [&](const char* bytes, std::size_t count) {
        std::int64_t written = 0;
        std::int64_t total = 0;
        {
            std::lock_guard guard(state->lock);
            if (state->fd < 0) return state->writeError == nullptr;  // an error status: body dropped
            if (state->writeError) return false;
            const auto arrived = state->bytesWritten + static_cast<std::int64_t>(count);
            if (state->sizeLimit >= 0 && arrived > state->sizeLimit) {
                // More than the file can hold: stop before the disk fills.
                state->writeError = std::make_exception_ptr(
                    DownloadError::invalidArtifact(path, sizeMismatch(state->sizeLimit, arrived)));
                return false;
            }
            std::size_t done = 0;
            while (done < count) {
                const ssize_t n = ::write(state->fd, bytes + done, count - done);
                if (n < 0) {
                    if (errno == EINTR) continue;
                    state->writeError = std::make_exception_ptr(
                        std::system_error(errno, std::generic_category(), "cannot write " + destination.string()));
                    return false;
                }
                done += static_cast<std::size_t>(n);
            }
            state->bytesWritten += static_cast<std::int64_t>(count);
            written = state->bytesWritten;
            total = state->expectedTotal;
        }
        if (onProgress) onProgress(written, total);
        return true;
    };
    handler.shouldAbort = [&] {
        std::lock_guard guard(state->lock);
        return state->stalled;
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
                    if (held->stalled) return;
                    const std::int64_t progress = held->bytesWritten - held->bytesAtWindowStart;
                    held->bytesAtWindowStart = held->bytesWritten;
                    if (progress >= minStallBytes) return;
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
    if (watchdog) watchdog->cancel();
    session.invalidate();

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

fs::path resumableDownload(const HttpRequest& baseRequest, const fs::path& partialURL, const fs::path& etagURL,
                           std::int64_t expectedSize, const std::string& path, int attempt,
                           const DownloadConfig& config,
                           const std::optional<SessionConfiguration>& sessionConfiguration,
                           const FileProgress& onProgress, std::stop_token stopToken) {
    if (ModelHub::offlineMode()) throw DownloadError::networkDisabled("download(" + path + ")");
    const std::int64_t existing = existingByteCount(partialURL);
    HttpRequest request = baseRequest;
    std::int64_t resumeOffset = 0;

    std::optional<std::string> validator;
    if (std::ifstream in{etagURL, std::ios::binary}) {
        std::stringstream text;
        text << in.rdbuf();
        validator = trimmed(text.str());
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
    const auto transfer = [&](const HttpRequest& sent, std::int64_t offset) {
        try {
            return streamDownload(sent, partialURL, offset, expectedSize, path, config.minStallBytes,
                                  config.stallWindow, configuration, onProgress, hook, rangeMismatch, stopToken);
        } catch (const DownloadError& error) {
            // A body beyond the file's size condemns what was written.
            if (error.as<DownloadError::InvalidArtifact>()) removePartialDownload(partialURL);
            throw;
        }
    };
    HttpResponse response = transfer(request, resumeOffset);
    if (rangeMismatch) {
        // The server answered a range other than the one asked for: appending
        // it would corrupt the file, so start over from the first byte.
        logger().warning("Server answered " + path + " with a range other than bytes " + std::to_string(resumeOffset) +
                         " to the end; restarting from byte 0");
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
    } catch (...) {
        removePartialDownload(partialURL);
        throw;
    }
    std::error_code ignored;
    fs::remove(etagURL, ignored);
    return partialURL;
}

}  // namespace sonvex::DownloadUtils
