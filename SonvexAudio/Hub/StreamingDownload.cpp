#include "SonvexAudio/Hub/StreamingDownload.hpp"

#include "Platform/Dispatch/DispatchQueue.hpp"
#include "Platform/Dispatch/DispatchTimer.hpp"
#include "Platform/System/AsciiText.hpp"
#include "Platform/System/AtomicFile.hpp"
#include "Platform/System/PlatformError.hpp"
#include "Platform/System/TextIO.hpp"
#include "SonvexAudio/Core/Logging/AppLogger.hpp"
#include "SonvexAudio/Hub/DownloadError.hpp"
#include "SonvexAudio/Hub/ModelCacheStore.hpp"
#include "SonvexAudio/Hub/ModelHub.hpp"
#include "SonvexAudio/Hub/RepositoryClient.hpp"
#include "SonvexAudio/Hub/RetryPolicy.hpp"

#include <fcntl.h>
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

std::optional<std::int64_t> parseInteger(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

// The first byte of a "Content-Range: bytes a-b/total" answer.
std::optional<std::int64_t> rangeStart(const std::string& contentRange) {
    std::string_view text = contentRange;
    if (text.rfind("bytes ", 0) != 0) return std::nullopt;
    text.remove_prefix(6);
    return parseInteger(text.substr(0, text.find('-')));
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
};

}  // namespace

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
            const std::string lower = platform::lowercased(*type);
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
                            const std::string& path, std::int64_t minStallBytes, double stallWindow,
                            const SessionConfiguration& configuration, const FileProgress& onProgress,
                            const std::function<void(const HttpResponse&)>& onResponse, bool& rangeMismatch,
                            std::stop_token stopToken) {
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
        if (response.statusCode == 206) {
            const auto range = response.headers.value("Content-Range");
            const auto first = range ? rangeStart(*range) : std::nullopt;
            if (!first || *first != resumeOffset) {
                std::lock_guard guard(state->lock);
                state->rangeMismatch = true;
                return false;
            }
            base = resumeOffset;
        }
        const int fd = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0 || (response.statusCode == 206 ? ::lseek(fd, 0, SEEK_END) < 0 : ::ftruncate(fd, 0) != 0) ||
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
        return true;
    };
    handler.onData = [&](const char* bytes, std::size_t count) {
        std::int64_t written = 0;
        std::int64_t total = 0;
        {
            std::lock_guard guard(state->lock);
            if (state->fd < 0) return state->writeError == nullptr;  // an error status: body dropped
            if (state->writeError) return false;
            if (!platform::writeAll(state->fd, std::string_view(bytes, count))) {
                state->writeError = std::make_exception_ptr(
                    std::system_error(errno, std::generic_category(), "cannot write " + destination.string()));
                return false;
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
        validator = std::string(platform::trimmed(text.str()));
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
    HttpResponse response =
        streamDownload(request, partialURL, resumeOffset, path, config.minStallBytes, config.stallWindow, configuration,
                       onProgress, hook, rangeMismatch, stopToken);
    if (rangeMismatch) {
        // The server answered a range other than the one asked for: appending
        // it would corrupt the file, so start over from the first byte.
        logger().warning("Server answered " + path + " with a range not starting at byte " +
                         std::to_string(resumeOffset) + "; restarting from byte 0");
        removePartialDownload(partialURL);
        response = streamDownload(baseRequest, partialURL, 0, path, config.minStallBytes, config.stallWindow,
                                  configuration, onProgress, hook, rangeMismatch, stopToken);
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
        validateDownloadedFile(partialURL, &response, path, expectedSize);
    } catch (...) {
        removePartialDownload(partialURL);
        throw;
    }
    std::error_code ignored;
    fs::remove(etagURL, ignored);
    return partialURL;
}

}  // namespace sonvex::DownloadUtils
