#pragma once

#include "Platform/System/FileDigest.hpp"
#include "SonvexAudio/Hub/DownloadConfig.hpp"
#include "SonvexAudio/Hub/HttpClient.hpp"
#include "SonvexAudio/Hub/RemoteFile.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace sonvex::DownloadUtils {

// Bytes written so far (the resumed prefix included) and the expected total
// (-1 when unknown), after every chunk.
using FileProgress = std::function<void(std::int64_t written, std::int64_t total)>;

// One attempt at one file: streams the body into `partialURL` (resuming from
// the bytes already there when `etagURL` holds the validator of the response
// that wrote them; a validator file an earlier build began with a
// "gap-free <count>" line first cuts them back to the count), cancels the transfer when fewer than config.minStallBytes
// arrive in a config.stallWindow, and checks the result. Returns
// `partialURL`, complete and checked; the validator file is gone. When the
// listing gave the file's `contentID`, the finished file must have that
// digest too. Never retries: a failed attempt keeps the partial file for the
// next one unless the failure condemns it (416, refused artifact, digest
// mismatch).
std::filesystem::path resumableDownload(const HttpRequest& request, const std::filesystem::path& partialURL,
                                        const std::filesystem::path& etagURL, std::int64_t expectedSize,
                                        const std::string& path, int attempt, const DownloadConfig& config,
                                        const std::optional<SessionConfiguration>& sessionConfiguration,
                                        const FileProgress& onProgress, std::stop_token stopToken = {},
                                        const std::optional<RemoteFile::ContentID>& contentID = std::nullopt);

// Throws DownloadError::invalidArtifact naming both digests when the file
// differs from `contentID` (nothing without one, or with a malformed one).
void checkContent(const std::filesystem::path& partialURL, const std::optional<RemoteFile::ContentID>& contentID,
                  const std::string& path);

// Tests only: called just before a partial file is emptied to take a full
// answer, the moment a crash would leave the most behind (null: none).
void setRestartHookForTesting(void (*hook)());
// Tests only: called by the thread that digests a partial file while it
// arrives, after each piece, with the bytes it has taken so far; a hook that
// throws stands in for a failing digest (null: none).
void setHashHookForTesting(void (*hook)(std::int64_t hashed));

// The digest of a partial file's first `hashed` bytes, taken in order while a
// transfer writes the file: only bytes already in it, with none missing
// before them, are read, so the digest of a finished file is mostly done
// when its last byte arrives.
struct PrefixDigest {
    PrefixDigest(platform::DigestAlgorithm algorithm, std::string header);
    // Starts over: the file was emptied.
    void restart();

    platform::DigestAlgorithm algorithm;
    std::string header;
    std::unique_ptr<platform::DigestStream> stream;
    std::int64_t hashed = 0;
};

// One transfer of `request` into `destination`. A 206 answer is appended at
// `resumeOffset` only when its "Content-Range" runs from there to the file's
// last byte (by its stated total and by `expectedSize` when >= 1), and, for a
// resumption ("If-Range" in `request`), names that version; one that names no
// version is appended only when `contentChecked` (a listed digest will check
// the finished file). Any other 2xx rewrites the file from byte 0.
// `rangeMismatch` is set (and nothing written) when a 206 is not appended. A
// body that would make the file larger than `expectedSize`, or than the
// answer's own range or length, ends the transfer with
// DownloadError::invalidArtifact (size mismatch, naming the size the body
// reached) without writing the bytes beyond. A full answer whose
// "Content-Length" is not `expectedSize` (when >= 1) is refused the same way
// at its headers (naming the stated size), before anything is written.
//
// An answer that states its length ("Content-Length", or the range of a 206)
// is complete only with all of it; a 206 whose range alone frames it is ended
// at its last byte. An answer of no stated length (ended by the close, or
// chunked) that the server holds open after the file's last byte is taken as
// finished a few seconds later without its close (bytes beyond the end still
// refuse it). With `digest`, the bytes are digested in order while they
// arrive.
HttpResponse streamDownload(const HttpRequest& request, const std::filesystem::path& destination,
                            std::int64_t resumeOffset, std::int64_t expectedSize, const std::string& path,
                            std::int64_t minStallBytes, double stallWindow, const SessionConfiguration& configuration,
                            const FileProgress& onProgress, const std::function<void(const HttpResponse&)>& onResponse,
                            bool& rangeMismatch, std::stop_token stopToken = {}, PrefixDigest* digest = nullptr,
                            bool contentChecked = false);

// "Content-Range: bytes first-last/total" of a 206 answer; `total` is none
// for "*". None when the text is not of that form or not consistent
// (last before first, total not beyond last).
struct ContentRange {
    std::int64_t first = 0;
    std::int64_t last = 0;
    std::optional<std::int64_t> total;
};
std::optional<ContentRange> parseContentRange(std::string_view text);

// Throws DownloadError::invalidArtifact when the file is served as HTML,
// empty, begins with HTML markup, or differs from `expectedSize` (when >= 1).
void validateDownloadedFile(const std::filesystem::path& url, const HttpResponse* response, const std::string& path,
                            std::int64_t expectedSize);

// A file's size, 0 when absent or unreadable.
std::int64_t existingByteCount(const std::filesystem::path& url);
// Deletes the partial file and its validator file; ignores every error.
void removePartialDownload(const std::filesystem::path& partialURL);
// "ETag" unless weak, else "Last-Modified", else none.
std::optional<std::string> resumeValidator(const HttpResponse& response);
// Stores (or, for a full answer without one, deletes) the validator.
void recordResumeValidator(const HttpResponse& response, const std::filesystem::path& etagURL);

}  // namespace sonvex::DownloadUtils
