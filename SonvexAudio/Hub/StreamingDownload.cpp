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
#include <chrono>
#include <cmath>
#include <condition_variable>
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

// A large file comes over several connections at once, each fetching its own
// part: on a fast link the copying of one connection, not the network, bounds
// the transfer. The first connection is the ordinary request for the rest of
// the file; once its answer shows a validator and the published size, helper
// connections ask for the later parts with "Range" and "If-Range". A helper
// answer that is not exactly that part of that file is refused, and the first
// connection simply reads on through the part, as it would with one
// connection.
std::atomic<std::int64_t> parallelMinimumBytes = std::int64_t{32} << 20;
std::atomic<std::int64_t> segmentMinimumBytes = std::int64_t{8} << 20;
constexpr std::int64_t maximumSegments = 4;

std::atomic<void (*)()> restartHook{nullptr};
std::atomic<void (*)(std::string_view)> stepHook{nullptr};
std::atomic<void (*)(std::int64_t)> hashHook{nullptr};

void step(std::string_view name) {
    if (const auto hook = stepHook.load()) hook(name);
}

// While parts are in flight the partial file may hold gaps, and its size
// says nothing of what it holds: the validator file then begins with a line
// naming how many bytes from the start are in the file without a gap, which
// a later attempt cuts the file back to before it resumes. The count has a
// fixed width and place, inside the file's first page, so that it is updated
// in place by one small write that a killed process makes whole or not at
// all.
constexpr std::string_view gapFreeTag = "gap-free ";
constexpr int gapFreeWidth = 20;

std::string gapFreeCount(std::int64_t bytes) {
    std::string text = std::to_string(bytes);
    return std::string(static_cast<std::size_t>(gapFreeWidth) - std::min<std::size_t>(text.size(), gapFreeWidth), '0') +
           text;
}

using Clock = std::chrono::steady_clock;

// How long after the helpers set out the first connection, at the end of its
// part, still waits for their answers before it takes the undecided parts
// itself. A helper slower to answer than that is in doubt, and idling for it
// would make the file slower than one connection: the wait stays well under
// the stall window (which it must not be mistaken for) and under a few
// seconds.
Clock::duration helperAnswerWait(double stallWindow) {
    const double seconds = stallWindow > 0 ? std::min(stallWindow / 2, 2.0) : 2.0;
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// How long a connection that has every byte of the file but no stated length
// may stay open before the transfer takes it as finished: long enough for the
// server's close, or for bytes beyond the end to show, and never as long as
// the session's idle time-out.
Clock::duration closeGrace(double stallWindow) {
    const double seconds = stallWindow > 0 ? std::min(stallWindow, 5.0) : 5.0;
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// One part of the file: [first, end).
struct Segment {
    enum class Owner { undecided, first, helper };
    std::int64_t first = 0;
    std::int64_t end = 0;
    Owner owner = Owner::undecided;
    // A helper's part: all its bytes are in the file.
    bool complete = false;
    std::exception_ptr failure;
    // Bytes of this part counted in the progress so far, from its start:
    // a part a helper gave back is counted again only beyond them.
    std::int64_t counted = 0;
    // The helper's bytes, and their count at the watchdog's last tick.
    std::int64_t received = 0;
    std::int64_t receivedAtWindowStart = 0;
    // The watchdog found the helper stalled: it gives its part back.
    bool cut = false;
    // The end of the helper's bytes in the file, written in order from the
    // part's start.
    std::int64_t written = 0;
};

// What the transfer callbacks, the watchdog, the helpers and the caller share.
struct TransferState {
    std::mutex lock;
    std::condition_variable decided;
    int fd = -1;
    // Where this transfer's answer starts in the file.
    std::int64_t base = 0;
    // The validator file while parts are in flight (see gapFreeTag), and the
    // count it holds.
    int recordFd = -1;
    std::int64_t recorded = 0;
    // The first connection's writer; used by the transfer's thread only.
    std::unique_ptr<WriteBehindFile> file;
    // Bytes in the file, from every connection, the resumed prefix included.
    // Atomic as well as guarded, so that the helpers' chunks need no lock.
    std::atomic<std::int64_t> bytesWritten = 0;
    std::int64_t expectedTotal = -1;
    std::exception_ptr writeError;
    // What the watchdog watches: bytes handed to the writers by every
    // connection (never decreasing), and the writers' traffic to the disk.
    // Bytes received and still on their way to the disk are progress: a
    // slow disk is not a stalled network.
    std::atomic<std::int64_t> bytesQueued = 0;
    WriteBehindFile::DiskCounters disk;
    std::int64_t queuedAtWindowStart = 0;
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
    // When the helpers set out, and whether the first connection waited for
    // their answers since the watchdog's last tick (no stall, then).
    Clock::time_point helpersStarted;
    bool waitedForAnswers = false;
    // When the first connection's answer, of no stated length, brought the
    // file's last byte; and whether it was then ended by the transfer.
    std::optional<Clock::time_point> everyByteAt;
    bool endedAfterLastByte = false;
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
    bool laterSegmentsSettled(std::size_t from, std::size_t to) const {
        for (std::size_t i = from; i < to; ++i) {
            if (segments[i].owner == Segment::Owner::helper && !segments[i].complete) return false;
        }
        return true;
    }
    // The end of the bytes received so far with none missing before them
    // (they may still be on their way to the disk).
    std::int64_t receivedEnd() const {
        if (segments.empty()) return firstPosition;
        for (std::size_t i = 0; i < segments.size(); ++i) {
            const Segment& segment = segments[i];
            if (segment.owner == Segment::Owner::helper) {
                if (segment.received < segment.end - segment.first) return segment.first + segment.received;
            } else if (i > firstSegment) {
                return segment.first;
            } else if (i == firstSegment && firstPosition < segment.end) {
                return std::max(segment.first, firstPosition);
            }
        }
        return segments.back().end;
    }
    // The end of the bytes that are in the file (written, not only queued)
    // with none missing before them.
    std::int64_t durableEnd(std::int64_t base) const {
        const std::int64_t written = file ? file->written() : base;
        if (segments.empty()) return written;
        for (const Segment& segment : segments) {
            if (segment.owner == Segment::Owner::helper) {
                if (!segment.complete) return segment.first;
                continue;
            }
            // The first connection writes its parts in order and moves past
            // a helper's part only after everything before it is written.
            if (written < segment.end) return std::max(segment.first, written);
        }
        return segments.back().end;
    }
    // The end of the bytes in the file with none missing before them, also
    // those of a part whose helper is still at work (which the first
    // connection, should the helper fail, writes over with the same file's
    // bytes).
    std::int64_t gapFreeEnd() const {
        const std::int64_t written = file ? file->written() : base;
        for (const Segment& segment : segments) {
            if (segment.owner == Segment::Owner::helper) {
                if (segment.written < segment.end) return std::max(segment.first, segment.written);
                continue;
            }
            if (written < segment.end) return std::max(segment.first, written);
        }
        return segments.empty() ? written : segments.back().end;
    }
    // With `lock` held, after bytes reached the file: the validator file's
    // count follows them, never ahead of them.
    void recordGapFree() {
        if (recordFd < 0) return;
        const std::int64_t end = gapFreeEnd();
        if (end <= recorded) return;
        const std::string count = gapFreeCount(end);
        if (::pwrite(recordFd, count.data(), count.size(), static_cast<off_t>(gapFreeTag.size())) ==
            static_cast<ssize_t>(count.size())) {
            recorded = end;
        }
    }
    // Counts bytes [at, at + count) of part `index` in the progress, unless
    // they were counted before.
    void count(std::size_t index, std::int64_t at, std::int64_t length) {
        Segment& segment = segments[index];
        const std::int64_t seen = segment.first + segment.counted;
        const std::int64_t fresh = at + length - std::max(at, seen);
        if (fresh <= 0) return;
        bytesWritten += fresh;
        segment.counted += fresh;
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
    const std::string& path;
    std::int64_t expectedSize;
    const SessionConfiguration& configuration;
    const FileProgress& onProgress;
    std::stop_token stopToken;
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
        // connection is reading already; an answer for another version of
        // the file, or in another encoding, would mix its bytes with the
        // first connection's.
        // Only an answer of stated length: the transfer ends with its last
        // byte. One that runs until the server closes it may be held open
        // after it, and may run on beyond its range.
        const bool fits = response.statusCode == 206 && range && range->first == first && range->total &&
                          *range->total == expectedSize && range->last >= end - 1 &&
                          response.expectedContentLength == range->last - range->first + 1 &&
                          response.headers.value("Content-Type").value_or("") == state.contentType &&
                          resumeValidator(response).value_or("") == state.validator && !contentEncoding(response);
        std::lock_guard guard(state.lock);
        Segment& segment = state.segments[index];
        if (!fits || state.abandoned || segment.owner != Segment::Owner::undecided) {
            if (segment.owner == Segment::Owner::undecided) segment.owner = Segment::Owner::first;
            state.decided.notify_all();
            return false;
        }
        segment.owner = Segment::Owner::helper;
        segment.written = first;
        writer = std::make_unique<WriteBehindFile>(state.fd, first, WriteBehindFile::defaultBlockSize,
                                                   WriteBehindFile::defaultBlockCount, &state.disk,
                                                   [&state, index](std::int64_t written) {
                                                       std::lock_guard order(state.lock);
                                                       state.segments[index].written = written;
                                                       state.recordGapFree();
                                                   });
        state.decided.notify_all();
        return true;
    };
    helper.onData = [&](const char* bytes, std::size_t count) {
        // A stop ends every connection at its next chunk: a helper's
        // part must not finish the file after the caller gave up on it.
        if (state.stalled || state.abandoned || stopToken.stop_requested()) return false;
        const auto left = end - position;
        // An answer that runs on past the part is read only as far as it.
        const auto take = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(count), left));
        if (take > 0 && !writer->append(bytes, take)) {
            failure = writeFailure(context.destination, writer->error());
            return false;
        }
        state.bytesQueued += static_cast<std::int64_t>(take);
        {
            std::lock_guard guard(state.lock);
            Segment& segment = state.segments[index];
            segment.received += static_cast<std::int64_t>(take);
            state.count(index, position, static_cast<std::int64_t>(take));
        }
        position += static_cast<std::int64_t>(take);
        state.report(context.onProgress);
        std::lock_guard guard(state.lock);
        if (state.segments[index].cut) return false;
        return position < end;
    };
    // A part the first connection took over needs this helper no more.
    helper.shouldAbort = [&] {
        std::lock_guard guard(state.lock);
        return state.stalled || state.abandoned || state.segments[index].owner == Segment::Owner::first ||
               state.segments[index].cut;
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
        segment.complete = position == end && !failure && !segment.cut;
        if (!segment.complete) {
            // Cut short, stalled, refused or not written: the first
            // connection, which waits at the start of this part until it
            // is settled, reads it itself and writes over what came.
            segment.owner = Segment::Owner::first;
            segment.failure =
                failure ? failure
                        : std::make_exception_ptr(platform::urlError(platform::URLErrorCode::networkConnectionLost));
        }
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
                            bool& rangeMismatch, std::stop_token stopToken, PrefixDigest* digest) {
    auto state = std::make_shared<TransferState>();
    // A resumed transfer's first window counts only the bytes that arrive
    // in it, so one that stalls at once is caught by the first tick.
    state->bytesWritten = resumeOffset;
    std::int64_t base = 0;

    const PartContext context{request, destination, path, expectedSize, configuration, onProgress, stopToken};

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

    // Reads what is in the file, in order, into the digest while the
    // transfer runs; whatever it has not reached when the transfer ends is
    // read by the caller. It reads through a descriptor of its own: the
    // writers' descriptor is write-only.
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
        hasher.thread = std::thread([&held = *state, &hasher, &path, digest, fd, base] {
            struct Closer {
                int fd;
                ~Closer() { ::close(fd); }
            } closer{fd};
            try {
                std::vector<char> buffer(std::size_t{1} << 20);
                while (!hasher.stopping) {
                    std::int64_t durable = 0;
                    {
                        std::lock_guard guard(held.lock);
                        durable = held.durableEnd(base);
                    }
                    if (digest->hashed >= durable) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(2));
                        continue;
                    }
                    const auto want = static_cast<std::size_t>(
                        std::min<std::int64_t>(static_cast<std::int64_t>(buffer.size()), durable - digest->hashed));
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
            // answer that names no version may come from a server that
            // ignores "If-Range" and sends its current bytes whatever the
            // partial file holds.
            const auto end = requestedRangeEnd(response, resumeOffset, expectedSize);
            const auto asked = request.headers.value("If-Range");
            if (!end || (asked && resumeValidator(response) != asked)) {
                std::lock_guard guard(state->lock);
                state->rangeMismatch = true;
                return false;
            }
            base = resumeOffset;
            limit = *end;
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

        std::optional<std::string> validator = resumeValidator(response);
        if (response.statusCode == 206) validator = request.headers.value("If-Range");
        const std::int64_t remaining = expectedSize - base;
        const std::int64_t parts = std::min(maximumSegments, remaining / segmentMinimumBytes.load());
        // Only an answer whose length is known: the first connection stops
        // where the helpers' parts begin, so a longer body would go unseen.
        // And only for a file checked against its listed digest: a helper
        // answered with another version's bytes under the same validator
        // would otherwise join two versions into one file unseen.
        bool parallel = digest && expectedSize >= parallelMinimumBytes.load() && total == expectedSize &&
                        response.expectedContentLength == expectedSize - base && response.isHTTP && validator &&
                        !validator->empty() && parts >= 2;
        int recordFd = -1;
        if (parallel) {
            // The validator file names the gap-free start before any part
            // can leave a gap; without it, one connection fetches the file.
            try {
                platform::writeFileAtomically(etagURL,
                                              std::string(gapFreeTag) + gapFreeCount(base) + "\n" + *validator);
                recordFd = ::open(etagURL.c_str(), O_WRONLY | O_CLOEXEC);
            } catch (...) {}
            if (recordFd < 0) {
                parallel = false;
                try {
                    platform::writeFileAtomically(etagURL, *validator);
                } catch (...) {}
            }
        }
        WriteBehindFile::WrittenCallback onWritten;
        if (parallel) {
            onWritten = [&held = *state](std::int64_t) {
                std::lock_guard order(held.lock);
                held.recordGapFree();
            };
        }
        auto file =
            std::make_unique<WriteBehindFile>(fd, base, WriteBehindFile::defaultBlockSize,
                                              WriteBehindFile::defaultBlockCount, &state->disk, std::move(onWritten));

        if (digest && response.statusCode != 206) digest->restart();
        std::lock_guard guard(state->lock);
        state->fd = fd;
        state->base = base;
        state->file = std::move(file);
        state->bytesWritten = base;
        state->expectedTotal = total;
        state->sizeLimit = limit;
        state->firstPosition = base;
        state->firstResponse = response;
        if (parallel) {
            for (std::int64_t i = 0; i < parts; ++i) {
                Segment segment;
                segment.first = base + remaining * i / parts;
                segment.end = base + remaining * (i + 1) / parts;
                state->segments.push_back(segment);
            }
            state->segments[0].owner = Segment::Owner::first;
            state->validator = *validator;
            state->contentType = response.headers.value("Content-Type").value_or("");
            state->recordFd = recordFd;
            state->recorded = base;
            step("parts start");
            state->helpersStarted = Clock::now();
            for (std::size_t i = 1; i < state->segments.size(); ++i) {
                helpers.threads.emplace_back([&state = *state, &context, i] { fetchPart(state, i, context); });
            }
        }
        if (digest) startHasher();
        return true;
    };
    // At the end of the part the first connection read last, with `guard`
    // held: waits until the next part is settled (refused or given back by
    // its helper, or complete in the file), then moves on to it. False when
    // the connection should stop: every later part is complete, or the
    // transfer is ending.
    const auto enterNextPart = [&](std::unique_lock<std::mutex>& guard) {
        auto& segments = state->segments;
        const std::size_t next = state->firstSegment + 1;
        const auto ending = [&] { return state->stalled || stopToken.stop_requested(); };
        const auto deadline = state->helpersStarted + helperAnswerWait(stallWindow);
        while (state->laterSegmentsUndecided(next) && !ending() && Clock::now() < deadline) {
            state->waitedForAnswers = true;
            state->decided.wait_until(guard, std::min(deadline, Clock::now() + std::chrono::milliseconds(100)));
        }
        for (std::size_t i = next; i < segments.size(); ++i) {
            if (segments[i].owner == Segment::Owner::undecided) segments[i].owner = Segment::Owner::first;
        }
        // A helper still at work may yet fail; its part is read here then.
        while (!state->laterSegmentsSettled(next, next + 1) && !ending()) {
            state->decided.wait_for(guard, std::chrono::milliseconds(100));
        }
        if (state->laterSegmentsAllHelpers(next)) {
            while (!state->laterSegmentsSettled(next, segments.size()) && !ending()) {
                state->decided.wait_for(guard, std::chrono::milliseconds(100));
            }
        }
        if (ending()) return false;
        if (state->laterSegmentsAllHelpers(next)) {
            state->firstDone = true;
            return false;
        }
        state->firstSegment = next;
        return true;
    };
    handler.onData = [&](const char* bytes, std::size_t count) {
        WriteBehindFile* file = nullptr;
        {
            std::lock_guard guard(state->lock);
            if (state->fd < 0) return state->writeError == nullptr;  // an error status: body dropped
            if (state->writeError) return false;
            const auto arrived = state->firstPosition + static_cast<std::int64_t>(count);
            if (state->sizeLimit >= 0 && arrived > state->sizeLimit) {
                // More than the file can hold: stop before the disk fills.
                state->writeError = std::make_exception_ptr(
                    DownloadError::invalidArtifact(path, sizeMismatch(state->sizeLimit, arrived)));
                return false;
            }
            file = state->file.get();
        }
        // Part by part: the bytes of the first connection's parts are
        // written, those of parts already in the file skipped.
        std::size_t done = 0;
        while (done < count) {
            std::size_t piece = count - done;
            bool keep = true;
            {
                std::unique_lock guard(state->lock);
                if (!state->segments.empty()) {
                    if (state->firstPosition == state->segments[state->firstSegment].end &&
                        (state->firstSegment + 1 == state->segments.size() || !enterNextPart(guard))) {
                        guard.unlock();
                        state->report(onProgress);
                        return false;
                    }
                    const Segment& current = state->segments[state->firstSegment];
                    piece = static_cast<std::size_t>(
                        std::min<std::int64_t>(static_cast<std::int64_t>(piece), current.end - state->firstPosition));
                    keep = current.owner == Segment::Owner::first;
                }
            }
            if (keep) {
                // Outside the lock: the copy may wait for the disk, and the
                // watchdog must not wait with it.
                // After a part that was read through, the writer moves on
                // past it. Only this thread moves the position.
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
                state->bytesQueued += static_cast<std::int64_t>(piece);
            }
            {
                std::lock_guard guard(state->lock);
                if (keep) {
                    if (state->segments.empty()) {
                        state->bytesWritten += static_cast<std::int64_t>(piece);
                    } else {
                        state->count(state->firstSegment, state->firstPosition, static_cast<std::int64_t>(piece));
                    }
                }
                state->firstPosition += static_cast<std::int64_t>(piece);
            }
            done += piece;
        }
        {
            std::lock_guard guard(state->lock);
            if (state->segments.empty() && state->sizeLimit >= 0 && state->firstPosition == state->sizeLimit &&
                !state->everyByteAt) {
                state->everyByteAt = Clock::now();
            }
        }
        state->report(onProgress);
        return true;
    };
    // A server may hold the connection open after the file's last byte of an
    // answer that the close ends (or send no last chunk): the file is
    // complete, and nothing is left to wait for but bytes that would make it
    // too long.
    handler.shouldAbort = [&] {
        if (state->stalled) return true;
        std::lock_guard guard(state->lock);
        if (!state->everyByteAt || Clock::now() - *state->everyByteAt < closeGrace(stallWindow)) return false;
        state->endedAfterLastByte = true;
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
                    if (held->stalled) return;
                    // A helper that moves less than its share is given up:
                    // the first connection reads its part instead.
                    bool cut = false;
                    bool handingBack = false;
                    // Waiting for helpers to answer is not a stall.
                    const bool waited = held->waitedForAnswers;
                    held->waitedForAnswers = false;
                    const auto share = std::max<std::int64_t>(
                        1, minStallBytes / std::max<std::int64_t>(1, static_cast<std::int64_t>(held->segments.size())));
                    for (Segment& segment : held->segments) {
                        if (segment.owner == Segment::Owner::helper && segment.cut) handingBack = true;
                        if (segment.owner != Segment::Owner::helper || segment.complete || segment.cut ||
                            segment.received >= segment.end - segment.first) {
                            continue;
                        }
                        const std::int64_t moved = segment.received - segment.receivedAtWindowStart;
                        segment.receivedAtWindowStart = segment.received;
                        if (moved < share) segment.cut = cut = true;
                    }
                    const std::int64_t queued = held->bytesQueued;
                    const std::int64_t progress = queued - held->queuedAtWindowStart;
                    held->queuedAtWindowStart = queued;
                    // A helper given up a moment ago may not have handed its
                    // part back yet: the first connection is waiting for it.
                    if (cut || handingBack || waited) {
                        held->decided.notify_all();
                        return;
                    }
                    // Nothing left to receive is no stall either.
                    const std::int64_t fileEnd = held->expectedTotal > 0 ? held->expectedTotal : held->sizeLimit;
                    if (progress >= minStallBytes || held->disk.handedOver > held->disk.settled ||
                        (fileEnd > 0 && held->receivedEnd() >= fileEnd)) {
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
    bool firstDone = false;
    {
        std::lock_guard guard(state->lock);
        firstDone = state->firstDone || state->endedAfterLastByte;
    }
    if (firstDone) {
        // The first connection stopped itself where the helpers' parts
        // begin, or after the file's last byte.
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
    hasher.finish();
    if (hasher.failed) digest->restart();
    if (watchdog) watchdog->cancel();

    // Every byte is written: the writer goes before the lock is taken, which
    // its callback would take.
    std::unique_ptr<WriteBehindFile> firstFile;
    {
        std::lock_guard guard(state->lock);
        firstFile = std::move(state->file);
    }
    firstFile.reset();
    std::lock_guard guard(state->lock);
    if (state->recordFd >= 0) {
        ::close(state->recordFd);
        state->recordFd = -1;
    }
    if (state->fd >= 0) {
        if (!state->segments.empty()) {
            const std::int64_t end = state->contiguousEnd(base, firstWroteAll);
            step("cut back");
            // Cut the file back to its gap-free start, which the next attempt
            // can resume from, and give back the validator that lets it. A
            // file that holds every byte keeps it as well, whatever ended the
            // attempt: the next one then only checks it.
            if ((end == expectedSize || ::ftruncate(state->fd, end) == 0) && end > 0) {
                step("validator back");
                try {
                    platform::writeFileAtomically(etagURL, state->validator);
                } catch (...) {}
            }
            if (end < expectedSize) {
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

void setParallelSizesForTesting(std::int64_t minimumFile, std::int64_t minimumPart) {
    parallelMinimumBytes = minimumFile;
    segmentMinimumBytes = minimumPart;
}

void setRestartHookForTesting(void (*hook)()) { restartHook = hook; }

void setStepHookForTesting(void (*hook)(std::string_view step)) { stepHook = hook; }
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
            // A process stopped while parts were in flight: only the start
            // the count names is known to hold no gap. A count that cannot
            // be read leaves nothing to trust (an empty validator).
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
            return streamDownload(sent, partialURL, etagURL, offset, expectedSize, path, config.minStallBytes,
                                  config.stallWindow, configuration, onProgress, hook, rangeMismatch, stopToken,
                                  digest ? &*digest : nullptr);
        } catch (const DownloadError& error) {
            // A body beyond the file's size condemns what was written.
            const auto* refused = error.as<DownloadError::InvalidArtifact>();
            if (refused && !refused->reason.starts_with(encodingRefusal)) removePartialDownload(partialURL);
            throw;
        }
    };
    HttpResponse response = transfer(request, resumeOffset);
    if (rangeMismatch) {
        // The server answered a range other than the one asked for, or of no
        // named version: appending it would corrupt the file, so start over
        // from the first byte.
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
