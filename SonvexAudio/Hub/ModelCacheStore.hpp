#pragma once

#include "Platform/System/FileDigest.hpp"
#include "SonvexAudio/Hub/RemoteFile.hpp"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace sonvex {

class AppLogger;

// The local half of the model hub: how a repository's files lie on disk, the
// revision marker, completeness of compiled models, verification of cached
// files against a listing, adoption of folders filled before markers existed,
// and removal of damaged entries. Nothing here touches the network. Every
// operation takes a model folder (models root joined with the repository's
// folder name), never the root.
namespace DownloadUtils {

// The hub's logger, category "DownloadUtils", made once on first use.
const AppLogger& logger();

// The revision marker, directly in the model folder. Written only for
// revisions other than "main".
inline constexpr std::string_view revisionMarkerName = ".sonvexaudio-revision";
// Beside a file, the bytes of its unfinished download and the validator used
// to resume it.
inline constexpr std::string_view partialSuffix = ".partial";
inline constexpr std::string_view validatorSuffix = ".partial.etag";

// What a model folder's revision marker says.
struct RevisionMarker {
    enum class State {
        unreadable,  // absent, or it could not be read
        notUTF8,     // read, but not valid UTF-8
        text,        // read; `text` holds it trimmed of white space and newlines
    };
    State state = State::unreadable;
    std::string text;

    // Whether a folder with this marker holds `revision`: the text equals
    // it, or the marker cannot be read and the revision is "main".
    bool matches(std::string_view revision) const;
};

RevisionMarker readRevisionMarker(const std::filesystem::path& folder);
// The revision and one line feed, written atomically. Throws std::system_error.
void writeRevisionMarker(const std::filesystem::path& folder, std::string_view revision);

// Throws platform::PlatformError (Cocoa domain) with the path and message
// when the compiled model folder at `url` is absent, not a directory, lacks
// "coremldata.bin" or lacks an inner part. `name` is the entry's name for
// the messages.
void validateCompiledModel(const std::filesystem::path& url, std::string_view name);

// The relative path of the first missing part of a compiled model folder, or
// none when it is complete. Never throws.
std::optional<std::string> firstMissingCompiledModelFile(const std::filesystem::path& folder);

// Inventory of a model folder that has no marker while a pinned revision is
// expected, relative to the folder.
struct UnmarkedCacheContents {
    // Compiled model folders found; the empty path when the model folder
    // itself is one.
    std::set<std::string, std::less<>> compiledModels;
    // Regular files outside compiled model folders, without partial and
    // validator files.
    std::set<std::string, std::less<>> files;

    bool operator==(const UnmarkedCacheContents&) const = default;
};

// None when the revision is "main", the marker exists, or the folder does
// not exist or is not a directory. Throws file-system errors other than
// "not found".
std::optional<UnmarkedCacheContents> unmarkedCacheContents(const std::filesystem::path& folder,
                                                           std::string_view revision);

// Keeps what in an unmarked folder verifies against the listing, removes the
// rest (a compiled model folder as a whole when one of its files fails) and
// writes the marker. Does nothing when unmarkedCacheContents() gives none.
// Listing paths that cannot name a place inside the folder are refused with
// platform::PlatformError before anything is removed.
void adoptUnmarkedCache(const std::filesystem::path& folder, std::string_view revision,
                        const std::vector<RemoteFile>& files, const std::optional<std::string>& subPath);

// Makes the folder hold `revision`: keeps it when the marker matches,
// otherwise empties it and writes the marker (none for "main"). Creates the
// folder when needed. Throws the first file-system error.
void prepareRevisionDirectory(const std::filesystem::path& folder, std::string_view revision);

// Whether the file at `url` is the listed one: a regular file of the listed
// size (when known) whose digest equals the listed content id. False without
// a content id or when the file is gone; other file-system errors are thrown.
bool verifyCachedFile(const RemoteFile& file, const std::filesystem::path& url);

// A listed content id as a digest to compute: its kind, and the digest
// lower-cased. None, with a warning naming the listed `path` and the id, when
// it is not a digest of its kind.
struct ListedDigest {
    platform::DigestAlgorithm algorithm;
    std::string expected;
    bool isGitBlob = false;
    // What the digest covers before the file's bytes: "blob <size>\0" for a
    // git blob id, nothing for SHA-256.
    std::string header(std::uint64_t size) const;
};
std::optional<ListedDigest> listedDigest(const RemoteFile::ContentID& id, std::string_view path);

// The listed digest of the file listed as `path` (lower-cased) beside the
// digest of the bytes at `url` of the same kind (`size` is the file's size,
// which a git blob id covers). None when the listed digest is not one of its
// kind (see listedDigest) or the file is gone; read errors throw
// std::system_error.
struct ContentDigests {
    std::string expected;
    std::string actual;
};
std::optional<ContentDigests> contentDigests(const RemoteFile::ContentID& id, std::string_view path,
                                             const std::filesystem::path& url, std::uint64_t size);

// The digests verification compares, as lowercase hexadecimal. Files are
// read in 1 MiB chunks; none when the file does not exist. Other read errors
// throw std::system_error.
std::optional<std::string> sha256Hex(const std::filesystem::path& url);
// SHA-1 of "blob <size>\0" followed by the bytes: the git blob object id.
std::optional<std::string> gitBlobSHA1Hex(const std::filesystem::path& url);

// The size of the file (symbolic links followed), or none. Never throws.
std::optional<std::int64_t> fileSize(const std::filesystem::path& url);

// True when nothing exists at `folder` joined with `name`. Never throws.
bool isEntryAbsent(std::string_view name, const std::filesystem::path& folder);

// Creates directory `target` inside `modelFolder`, replacing any non-directory
// that stands at one of the levels from the model folder down. Throws when a
// removal or creation fails, and refuses (platform::PlatformError) a target
// that, with symbolic links resolved, lies outside the model folder.
void removeFilesBlockingDirectory(const std::filesystem::path& target, const std::filesystem::path& modelFolder);

// For each listed file with a published size above 0 whose local copy is
// smaller (0 when absent): "<relative path> (<local>/<published> bytes)",
// sorted. Never throws.
std::vector<std::string> sizeShortfalls(const std::vector<RemoteFile>& files, const std::filesystem::path& folder,
                                        const std::optional<std::string>& subPath);

// Removes the whole model folder; logs the outcome, never throws.
void deleteCorruptedCache(const std::filesystem::path& folder);

// A "no such file" error of the Cocoa or POSIX domain, also when it lies
// under another error.
bool isFileNotFound(const std::exception_ptr& error);

}  // namespace DownloadUtils
}  // namespace sonvex
