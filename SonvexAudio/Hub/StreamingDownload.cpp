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
#include "SonvexAudio/Hub/WriteBehindFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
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

// A large file comes over several connections at once, each fetching its own
// part: on a fast link the copying of one connection, not the network, bounds
// the transfer. The first connection is the ordinary request for the rest of
// the file; once its answer shows a validator and the published size, helper
// connections ask for the later parts with "Range" and "If-Range". A helper
// answer that is not exactly that part of that file is refused, and the first
// connection simply reads on through the part, as it would with one
// connection.
constexpr std::int64_t parallelMinimumBytes = std::int64_t{32} << 20;
constexpr std::int64_t segmentMinimumBytes = std::int64_t{8} << 20;
constexpr std::int64_t maximumSegments = 4;
// How long the first connection waits at the end of its part for the helpers'
// answers before it takes the undecided parts itself.
constexpr auto helperAnswerWait = std::chrono::seconds(10);

// One part of the file: [first, end).
struct Segment {
    enum class Owner { undecided, first, helper };
    std::int64_t first = 0;
    std::int64_t end = 0;
    Owner owner = Owner::undecided;
    // A helper's part: all its bytes are in the file.
    bool complete = false;
    std::exception_ptr failure;
};

// What the transfer callbacks, the watchdog, the helpers and the caller share.
struct TransferState {
    std::mutex lock;
    std::condition_variable decided;
    int fd = -1;
    // The first connection's writer; used by the transfer's thread only.
    std::unique_ptr<WriteBehindFile> file;
    // Bytes in the file, from every connection, the resumed prefix included.
    // Atomic as well as guarded, so that the helpers' chunks need no lock.
    std::atomic<std::int64_t> bytesWritten = 0;
    std::int64_t expectedTotal = -1;
    std::exception_ptr writeError;
    std::int64_t bytesAtWindowStart = 0;
    std::atomic<bool> stalled = false;
    bool rangeMismatch = false;
    // The most bytes the file may reach (-1: no bound known).
    std::int64_t sizeLimit = -1;

    // Empty while one connection fetches everything.
    std::vector<Segment> segments;
    // The part the first connection reads now, and its next byte's offset.
    std::size_t firstSegment = 0;
    std::int64_t firstPosition = 0;
    // The first connection stopped where only helpers' parts were left.
    bool firstDone = false;
    // The first connection failed: the helpers stop.
    std::atomic<bool> abandoned = false;
    HttpResponse firstResponse;
    std::string validator;
    std::string contentType;
    // Progress comes from several threads, one call at a time.
    std::mutex progressLock;

    // Called after bytes reached a writer, outside `lock`.
    void report(const FileProgress& onProgress) {
        if (!onProgress) return;
        std::lock_guard order(progressLock);
        std::int64_t total = 0;
        {
            std::lock_guard guard(lock);
            total = expectedTotal;
        }
        onProgress(bytesWritten, total);
    }

    bool laterSegmentsUndecided(std::size_t from) const {
        for (std::size_t i = from; i < segments.size(); ++i) {
            if (segments[i].owner == Segment::Owner::undecided) return true;
        }
        return false;
    }
    bool laterSegmentsAllHelpers(std::size_t from) const {
        for (std::size_t i = from; i < segments.size(); ++i) {
            if (segments[i].owner != Segment::Owner::helper) return false;
        }
        return true;
    }
    // The end of the bytes known to be in the file with no gap before them.
    std::int64_t contiguousEnd(std::int64_t base, bool firstWroteAll) const {
        std::int64_t end = base;
        for (std::size_t i = 0; i < segments.size(); ++i) {
            const Segment& segment = segments[i];
            if (segment.owner == Segment::Owner::helper) {
                if (!segment.complete) break;
                end = segment.end;
                continue;
            }
            // The first connection's part: whole when it has gone past it.
            if (!firstWroteAll || i > firstSegment) break;
            end = std::min(firstPosition, segment.end);
            if (end < segment.end) break;
        }
        return end;
    }
};

// What a helper connection takes from the transfer that starts it.
struct PartContext {
    const HttpRequest& request;
    const fs::path& destination;
    std::int64_t expectedSize;
    const SessionConfiguration& configuration;
    const FileProgress& onProgress;
    std::stop_token stopToken;
};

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

// One helper connection: part `index`, from the address that answered the
// first request, with the first request's own header fields.
void fetchPart(TransferState& state, std::size_t index, const PartContext& context) {
    const HttpRequest& request = context.request;
    const std::int64_t expectedSize = context.expectedSize;
    const std::stop_token& stopToken = context.stopToken;
    std::int64_t first = 0;
    std::int64_t end = 0;
    HttpRequest sent;
    {
        std::lock_guard guard(state.lock);
        first = state.segments[index].first;
        end = state.segments[index].end;
        sent.url = state.firstResponse.url;
        sent.headers.add("Range", "bytes=" + std::to_string(first) + "-" + std::to_string(end - 1));
        sent.headers.add("If-Range", state.validator);
    }
    for (const auto& [name, value] : request.headers.fields()) {
        if (!platform::equalsIgnoringCase(name, "Range") && !platform::equalsIgnoringCase(name, "If-Range")) {
            sent.headers.add(name, value);
        }
    }
    sent.timeout = request.timeout;
    sent.bearerToken = request.bearerToken;

    std::unique_ptr<WriteBehindFile> writer;
    std::int64_t position = first;
    std::exception_ptr failure;
    TransferHandler helper;
    helper.onResponse = [&](const HttpResponse& response) {
        const auto header = response.headers.value("Content-Range");
        const auto range = header ? parseContentRange(*header) : std::nullopt;
        // Exactly this part of the same file, or nothing: a server that
        // ignores ranges answers the whole file, which the first
        // connection is reading already.
        const bool fits =
            response.statusCode == 206 && range && range->first == first && range->total &&
            *range->total == expectedSize && range->last >= end - 1 &&
            (response.expectedContentLength < 0 || response.expectedContentLength == range->last - range->first + 1) &&
            response.headers.value("Content-Type").value_or("") == state.contentType;
        std::lock_guard guard(state.lock);
        Segment& segment = state.segments[index];
        if (!fits || state.abandoned || segment.owner != Segment::Owner::undecided) {
            if (segment.owner == Segment::Owner::undecided) segment.owner = Segment::Owner::first;
            state.decided.notify_all();
            return false;
        }
        segment.owner = Segment::Owner::helper;
        writer = std::make_unique<WriteBehindFile>(state.fd, first);
        state.decided.notify_all();
        return true;
    };
    helper.onData = [&](const char* bytes, std::size_t count) {
        // A stop ends every connection at its next chunk: a helper's
        // part must not finish the file after the caller gave up on it.
        if (state.stalled || state.abandoned || stopToken.stop_requested()) return false;
        // A longer answer is read only as far as this part.
        const auto take =
            static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(count), end - position));
        if (!writer->append(bytes, take)) {
            failure = writeFailure(context.destination, writer->error());
            return false;
        }
        position += static_cast<std::int64_t>(take);
        state.bytesWritten += static_cast<std::int64_t>(take);
        state.report(context.onProgress);
        return position < end;
    };
    // A part the first connection took over needs this helper no more.
    helper.shouldAbort = [&] {
        std::lock_guard guard(state.lock);
        return state.stalled || state.abandoned || state.segments[index].owner == Segment::Owner::first;
    };
    HttpSession session(context.configuration);
    try {
        session.send(sent, helper, stopToken);
    } catch (...) {
        if (position < end && !failure) failure = std::current_exception();
    }
    session.invalidate();
    if (writer && !writer->flush() && !failure) failure = writeFailure(context.destination, writer->error());
    writer.reset();
    std::lock_guard guard(state.lock);
    Segment& segment = state.segments[index];
    if (segment.owner == Segment::Owner::undecided) segment.owner = Segment::Owner::first;
    if (segment.owner == Segment::Owner::helper) {
        segment.complete = position == end && !failure;
        segment.failure =
            segment.complete || failure
                ? failure
                : std::make_exception_ptr(platform::urlError(platform::URLErrorCode::networkConnectionLost));
    }
    state.decided.notify_all();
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

HttpResponse streamDownload(const HttpRequest& request, const fs::path& destination, const fs::path& etagURL,
                            std::int64_t resumeOffset, std::int64_t expectedSize, const std::string& path,
                            std::int64_t minStallBytes, double stallWindow, const SessionConfiguration& configuration,
                            const FileProgress& onProgress, const std::function<void(const HttpResponse&)>& onResponse,
                            bool& rangeMismatch, std::stop_token stopToken) {
    auto state = std::make_shared<TransferState>();
    // A resumed transfer's first window counts from the bytes already there,
    // so one that stalls at once is caught by the first tick.
    state->bytesWritten = resumeOffset;
    state->bytesAtWindowStart = resumeOffset;
    std::int64_t base = 0;

    const PartContext context{request, destination, expectedSize, configuration, onProgress, stopToken};

    // Joined on every way out, after the first connection has finished.
    struct Helpers {
        std::shared_ptr<TransferState> state;
        std::vector<std::thread> threads;
        void finish(bool abandon) {
            if (abandon) {
                std::lock_guard guard(state->lock);
                state->abandoned = true;
            }
            for (auto& thread : threads) thread.join();
            threads.clear();
        }
        ~Helpers() { finish(true); }
    } helpers{state, {}};

    TransferHandler handler;
    handler.onResponse = [&](const HttpResponse& response) {
        if (onResponse) onResponse(response);
        if (response.statusCode < 200 || response.statusCode > 299) return true;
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
        // Room for the rest of the file up front, so that the writes find
        // their blocks instead of allocating them one by one. Only for the
        // published size: a server's own claim could reserve any amount. The
        // file keeps its size, so only the bytes written count for a
        // resumption.
        if (expectedSize >= 1 && limit > base) ::fallocate(fd, FALLOC_FL_KEEP_SIZE, base, limit - base);
        auto file = std::make_unique<WriteBehindFile>(fd, base);

        std::optional<std::string> validator = resumeValidator(response);
        if (response.statusCode == 206) validator = request.headers.value("If-Range");
        const std::int64_t remaining = expectedSize - base;
        const std::int64_t parts = std::min(maximumSegments, remaining / segmentMinimumBytes);
        const bool parallel = expectedSize >= parallelMinimumBytes && total == expectedSize && response.isHTTP &&
                              validator && !validator->empty() && parts >= 2;

        std::lock_guard guard(state->lock);
        state->fd = fd;
        state->file = std::move(file);
        state->bytesWritten = base;
        state->bytesAtWindowStart = base;
        state->expectedTotal = total;
        state->sizeLimit = limit;
        state->firstPosition = base;
        if (parallel) {
            for (std::int64_t i = 0; i < parts; ++i) {
                Segment segment;
                segment.first = base + remaining * i / parts;
                segment.end = base + remaining * (i + 1) / parts;
                state->segments.push_back(segment);
            }
            state->segments[0].owner = Segment::Owner::first;
            state->firstResponse = response;
            state->validator = *validator;
            state->contentType = response.headers.value("Content-Type").value_or("");
            // While later parts arrive ahead of earlier ones the file has
            // gaps, and its size says nothing of what it holds: without the
            // validator file, a process that dies now never resumes after a
            // gap. The validator comes back when the attempt ends short.
            std::error_code ignored;
            fs::remove(etagURL, ignored);
            for (std::size_t i = 1; i < state->segments.size(); ++i) {
                helpers.threads.emplace_back([&state = *state, &context, i] { fetchPart(state, i, context); });
            }
        }
        return true;
    };
    handler.onData = [&](const char* bytes, std::size_t count) {
        WriteBehindFile* file = nullptr;
        std::size_t take = count;
        bool keep = true;
        bool last = false;
        {
            std::unique_lock guard(state->lock);
            if (state->fd < 0) return state->writeError == nullptr;  // an error status: body dropped
            if (state->writeError) return false;
            const auto arrived = state->firstPosition + static_cast<std::int64_t>(count);
            if (state->sizeLimit >= 0 && arrived > state->sizeLimit) {
                // More than the file can hold: stop before the disk fills.
                state->writeError = std::make_exception_ptr(
                    DownloadError::invalidArtifact(path, sizeMismatch(state->sizeLimit, arrived)));
                return false;
            }
            auto& segments = state->segments;
            if (!segments.empty()) {
                // Parts are far longer than a chunk: a chunk crosses one end
                // at most.
                const Segment& current = segments[state->firstSegment];
                if (arrived >= current.end && state->firstSegment + 1 < segments.size()) {
                    const std::size_t next = state->firstSegment + 1;
                    const auto deadline = std::chrono::steady_clock::now() + helperAnswerWait;
                    while (state->laterSegmentsUndecided(next) && !state->stalled && !stopToken.stop_requested() &&
                           std::chrono::steady_clock::now() < deadline) {
                        state->decided.wait_for(guard, std::chrono::milliseconds(100));
                    }
                    for (std::size_t i = next; i < segments.size(); ++i) {
                        if (segments[i].owner == Segment::Owner::undecided) segments[i].owner = Segment::Owner::first;
                    }
                    if (state->laterSegmentsAllHelpers(next)) {
                        take = static_cast<std::size_t>(current.end - state->firstPosition);
                        last = true;
                        state->firstDone = true;
                    }
                }
                keep = segments[state->firstSegment].owner == Segment::Owner::first;
            }
            file = state->file.get();
        }
        // The bytes up to the end of the current part, then those after it.
        std::size_t done = 0;
        while (done < take) {
            std::size_t piece = take - done;
            std::int64_t partEnd = -1;
            {
                std::lock_guard guard(state->lock);
                if (!state->segments.empty()) {
                    partEnd = state->segments[state->firstSegment].end;
                    piece = static_cast<std::size_t>(
                        std::min<std::int64_t>(static_cast<std::int64_t>(piece), partEnd - state->firstPosition));
                    keep = state->segments[state->firstSegment].owner == Segment::Owner::first;
                }
            }
            if (keep && piece > 0) {
                // Outside the lock: the copy may wait for the disk, and the
                // watchdog must not wait with it.
                // After a helper's part that was read through, the writer
                // moves on past it. Only this thread moves the position.
                if (file->end() != state->firstPosition && !file->moveTo(state->firstPosition)) {
                    std::lock_guard guard(state->lock);
                    state->writeError = writeFailure(destination, file->error());
                    return false;
                }
                if (!file->append(bytes + done, piece)) {
                    std::lock_guard guard(state->lock);
                    state->writeError = writeFailure(destination, file->error());
                    return false;
                }
            }
            done += piece;
            {
                std::lock_guard guard(state->lock);
                state->firstPosition += static_cast<std::int64_t>(piece);
                if (keep) state->bytesWritten += static_cast<std::int64_t>(piece);
                if (partEnd >= 0 && state->firstPosition == partEnd &&
                    state->firstSegment + 1 < state->segments.size() && !last) {
                    ++state->firstSegment;
                }
            }
        }
        state->report(onProgress);
        return !last;
    };
    handler.shouldAbort = [&] { return state->stalled.load(); };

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
    bool firstDone = false;
    {
        std::lock_guard guard(state->lock);
        firstDone = state->firstDone;
    }
    if (firstDone) {
        // The first connection stopped itself where the helpers' parts begin.
        failure = nullptr;
        response = state->firstResponse;
    }
    session.invalidate();

    // Whatever way the transfer ended, the bytes it took belong in the file:
    // a later attempt resumes after them.
    bool firstWroteAll = true;
    if (state->file) {
        firstWroteAll = state->file->flush();
        if (!firstWroteAll) {
            std::lock_guard guard(state->lock);
            if (!state->writeError) state->writeError = writeFailure(destination, state->file->error());
        }
    }
    helpers.finish(failure != nullptr || !firstWroteAll);
    if (watchdog) watchdog->cancel();

    std::lock_guard guard(state->lock);
    if (state->fd >= 0) {
        if (!state->segments.empty()) {
            const std::int64_t end = state->contiguousEnd(base, firstWroteAll);
            if (end < expectedSize) {
                // Cut the file back to its gap-free start, which the next
                // attempt can resume from, and give back the validator that
                // lets it.
                if (::ftruncate(state->fd, end) == 0) {
                    try {
                        platform::writeFileAtomically(etagURL, state->validator);
                    } catch (...) {}
                }
                if (!failure && !state->writeError && !state->stalled) {
                    for (const Segment& segment : state->segments) {
                        if (segment.owner == Segment::Owner::helper && !segment.complete) {
                            failure = segment.failure;
                            break;
                        }
                    }
                }
            }
        }
        state->file.reset();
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
    const auto transfer = [&](const HttpRequest& sent, std::int64_t offset) {
        try {
            return streamDownload(sent, partialURL, etagURL, offset, expectedSize, path, config.minStallBytes,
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
