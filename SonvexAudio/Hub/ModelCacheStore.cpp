/*
 * Manages the on-disk side of model downloads: the per-folder revision marker, checks that a
 * compiled model folder holds every part it references, verification of cached files against
 * listed sizes and digests, and removal of stale or blocking entries. prepareRevisionDirectory
 * keeps or empties a folder by its marker. For a pinned revision with no marker,
 * adoptUnmarkedCache takes an inventory from unmarkedCacheContents, keeps only what
 * verifyCachedFile accepts, and writes the marker last, so a failed removal leaves the folder
 * unmarked. Completeness checks recurse through pipeline sub-models via firstMissing, which shares
 * a set of canonical paths already visited.
 */
#include "SonvexAudio/Hub/ModelCacheStore.hpp"

#include "Platform/System/AtomicFile.hpp"
#include "Platform/System/FileDigest.hpp"
#include "Platform/System/PlatformError.hpp"
#include "Platform/System/TextIO.hpp"
#include "SonvexAudio/Core/Logging/AppLogger.hpp"
#include "SonvexAudio/Hub/RepositoryPath.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace sonvex::DownloadUtils {

namespace fs = std::filesystem;

// A function-local static: the language builds it once, on the first call, even when several
// threads call at the same time.
const AppLogger& logger() {
    static const AppLogger instance("DownloadUtils");
    return instance;
}

namespace {

// Whole-file read; none when the file cannot be opened or read.
std::optional<std::string> readWholeFile(const fs::path& path) {
    // O_CLOEXEC keeps the descriptor out of any program started by exec. The loop reads until
    // read() returns 0.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count < 0) {
            // A read interrupted by a signal is retried rather than treated as a failed read.
            if (errno == EINTR) continue;
            ::close(fd);
            return std::nullopt;
        }
        // A count of 0 means end of file. A short read only appends and loops again.
        if (count == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(fd);
    return bytes;
}

// Decodes the well-formed UTF-8 sequence at `index` and steps past it; none
// when platform::utf8SequenceLength finds it malformed.
std::optional<char32_t> decodeUTF8(std::string_view text, std::size_t& index) {
    // A length of 0 is how a malformed sequence is reported.
    const std::size_t length = platform::utf8SequenceLength(text, index);
    if (length == 0) return std::nullopt;
    const auto lead = static_cast<unsigned char>(text[index]);
    // The lead byte keeps 7, 5, 4 or 3 value bits for 1 to 4 bytes.
    char32_t value = length == 1 ? lead : lead & (0x7F >> length);
    // Each continuation byte adds 6 bits. For example, for C3 A9 the lead gives 0xC3 & 0x1F =
    // 0x03, then (0x03 << 6) | 0x29 = 0xE9.
    for (std::size_t i = 1; i < length; ++i)
        value = (value << 6) | (static_cast<unsigned char>(text[index + i]) & 0x3F);
    index += length;
    return value;
}

// White space and newlines in the Unicode sense.
bool isWhitespaceOrNewline(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Trims a valid UTF-8 text at both ends.
std::string trimmedUTF8(std::string_view text) {
    // start is the byte offset of the first non-space code point, and end is the offset just past
    // the last one. For "  v2\n", start is 2 and end is 4, giving "v2". Text that is empty or all
    // white space gives an empty string.
    std::size_t start = 0;
    std::size_t end = 0;
    bool seenContent = false;
    for (std::size_t index = 0; index < text.size();) {
        const std::size_t at = index;
        // The optional is dereferenced, so the text must already be valid UTF-8.
        // readRevisionMarker checks this before calling.
        const char32_t c = *decodeUTF8(text, index);
        if (!isWhitespaceOrNewline(c)) {
            if (!seenContent) start = at;
            seenContent = true;
            end = index;
        }
    }
    return seenContent ? std::string(text.substr(start, end - start)) : std::string();
}

// stat() with symbolic links followed; none when it fails.
std::optional<struct stat> statOf(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    return info;
}

// Because links are followed, a dangling link counts as absent.
bool existsFollowingLinks(const fs::path& path) { return statOf(path).has_value(); }

// Something (even a dangling link) stands at the path.
bool anythingAt(const fs::path& path) {
    std::error_code error;
    // symlink_status does not follow links, so a dangling link counts as present. Any error other
    // than absence gives false.
    return fs::symlink_status(path, error).type() != fs::file_type::not_found && !error;
}

bool isNotFound(const std::error_code& error) { return error == std::errc::no_such_file_or_directory; }

std::optional<std::string> firstMissing(const fs::path& folder, std::set<std::string>& visited);

std::optional<std::string> firstMissingInModelProgram(const std::string& program, const fs::path& folder) {
    // The program must end in '}' once trailing tabs, newlines, carriage returns and spaces are
    // stripped. Otherwise, for example when it was cut off mid-download or is blank, model.mil
    // itself is reported as missing.
    std::size_t end = program.size();
    while (end > 0 && (program[end - 1] == '\t' || program[end - 1] == '\n' || program[end - 1] == '\r' ||
                       program[end - 1] == ' ')) {
        --end;
    }
    if (end == 0 || program[end - 1] != '}') return std::string("model.mil");

    static constexpr std::string_view marker = "@model_path/";
    std::set<std::string> references;
    std::size_t search = 0;
    for (;;) {
        // Each reference is the text between "@model_path/" and the next double quote. For
        // example, "@model_path/weights/w.bin" yields "weights/w.bin", which is checked at
        // folder/weights/w.bin.
        const std::size_t found = program.find(marker, search);
        if (found == std::string::npos) break;
        const std::size_t start = found + marker.size();
        const std::size_t quote = program.find('"', start);
        // A marker with no closing quote ends the scan, so nothing after it is looked at.
        if (quote == std::string::npos) break;
        std::string reference = program.substr(start, quote - start);
        if (!reference.empty() && platform::isValidUtf8(reference)) references.insert(std::move(reference));
        // Searching resumes past the closing quote, so the same marker is never matched twice.
        search = quote + 1;
    }
    // The set orders the references and removes duplicates, so the first missing one in lexical
    // order is reported.
    for (const std::string& reference : references) {
        const auto info = statOf(joined(folder, reference));
        // A zero-byte file counts as missing, as does one that cannot be stat'ed.
        if (!info || info->st_size < 1) return reference;
    }
    return std::nullopt;
}

std::optional<std::string> firstMissing(const fs::path& folder, std::set<std::string>& visited) {
    // When model.mil can be read, the verdict rests on it alone; the network file and sub-folders
    // are not looked at. When it cannot be read, the checks below follow.
    if (auto program = readWholeFile(folder / "model.mil")) return firstMissingInModelProgram(*program, folder);

    if (const auto network = statOf(folder / "model.espresso.net"); network && network->st_size >= 1) {
        return std::nullopt;
    }

    // A pipeline: sub-models are the child folders that hold "coremldata.bin".
    std::vector<fs::path> subModels;
    std::error_code error;
    // Iteration stops at the first error. Children found before it are still used.
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const fs::path child = it->path();
        if (child.filename() == "analytics") continue;
        if (existsFollowingLinks(child / "coremldata.bin")) subModels.push_back(child);
    }
    // A folder that is none of program, network or pipeline reports model.mil as missing.
    if (subModels.empty()) return std::string("model.mil");
    // Directory order is unspecified, so sorting by name keeps the reported part the same from run
    // to run.
    std::sort(subModels.begin(), subModels.end(),
              [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
    for (const fs::path& child : subModels) {
        // A folder that links back to one being checked would recurse
        // forever; such a model can never be complete.
        std::error_code canonicalError;
        // Sub-models are identified by canonical path. A path that cannot be resolved is reported
        // like a missing model.
        const std::string identity = fs::canonical(child, canonicalError).string();
        std::optional<std::string> missing;
        if (canonicalError || !visited.insert(identity).second) {
            missing = "model.mil";
        } else {
            missing = firstMissing(child, visited);
        }
        // The child's name is prefixed. For example, w.bin missing in sub-model "a" gives
        // "a/w.bin".
        if (missing) return child.filename().string() + "/" + *missing;
    }
    return std::nullopt;
}

// A path that is already gone is not an error, so callers may list leftovers that may not exist.
void removeItem(const fs::path& path) {
    std::error_code error;
    fs::remove_all(path, error);
    if (error && !isNotFound(error)) throw fs::filesystem_error("cannot remove", path, error);
}

}  // namespace

bool RevisionMarker::matches(std::string_view revision) const {
    // A notUTF8 marker never matches, so prepareRevisionDirectory empties such a folder. An
    // unreadable or absent marker matches only "main", which is never given a marker.
    if (state == State::text) return text == revision;
    return state == State::unreadable && revision == "main";
}

RevisionMarker readRevisionMarker(const fs::path& folder) {
    RevisionMarker marker;
    const auto bytes = readWholeFile(folder / revisionMarkerName);
    if (!bytes) return marker;
    if (!platform::isValidUtf8(*bytes)) {
        marker.state = RevisionMarker::State::notUTF8;
        return marker;
    }
    marker.state = RevisionMarker::State::text;
    // Trimming makes the "v1\n" written by writeRevisionMarker read back as "v1".
    marker.text = trimmedUTF8(*bytes);
    return marker;
}

void writeRevisionMarker(const fs::path& folder, std::string_view revision) {
    std::string content(revision);
    content += '\n';
    platform::writeFileAtomically(folder / revisionMarkerName, content);
}

// The checks run in order: existence, directory, coremldata.bin, then inner parts. The first to
// fail decides the error the caller sees.
void validateCompiledModel(const fs::path& url, std::string_view name) {
    const std::string entry(name);
    std::error_code error;
    // Any failure to get the status, not only absence, leaves exists() false and is reported as
    // file not found.
    const fs::file_status status = fs::status(url, error);
    if (!fs::exists(status)) {
        throw platform::cocoaError(platform::CocoaErrorCode::fileNoSuchFile, url, "Model file not found: " + entry);
    }
    if (!fs::is_directory(status)) {
        throw platform::cocoaError(platform::CocoaErrorCode::fileReadCorruptFile, url,
                                   "Model path is not a directory: " + entry);
    }
    const fs::path description = url / "coremldata.bin";
    if (!existsFollowingLinks(description)) {
        logger().error("Missing coremldata.bin in " + entry);
        throw platform::cocoaError(platform::CocoaErrorCode::fileReadCorruptFile, description,
                                   "Missing coremldata.bin in model: " + entry);
    }
    if (const auto missing = firstMissingCompiledModelFile(url)) {
        logger().error("Missing " + *missing + " in " + entry);
        throw platform::cocoaError(platform::CocoaErrorCode::fileReadCorruptFile, joined(url, *missing),
                                   "Missing " + *missing + " in model: " + entry);
    }
}

std::optional<std::string> firstMissingCompiledModelFile(const fs::path& folder) {
    std::set<std::string> visited;
    std::error_code error;
    // The top folder is seeded into the visited set, so a sub-model that links back to it is
    // caught on its first revisit.
    visited.insert(fs::weakly_canonical(folder, error).string());
    return firstMissing(folder, visited);
}

std::optional<UnmarkedCacheContents> unmarkedCacheContents(const fs::path& folder, std::string_view revision) {
    // "main" never carries a marker, so an unmarked folder is normal for it and is not adopted. A
    // marker that is a dangling link still counts as present.
    if (revision == "main") return std::nullopt;
    if (anythingAt(folder / revisionMarkerName)) return std::nullopt;
    std::error_code error;
    if (!fs::is_directory(folder, error)) return std::nullopt;

    // Resolving the folder lets the prefix test below match the spelling the iterator yields.
    const fs::path resolved = fs::canonical(folder, error);
    if (error) {
        if (isNotFound(error)) return std::nullopt;
        throw fs::filesystem_error("cannot resolve", folder, error);
    }
    UnmarkedCacheContents contents;
    if (resolved.extension() == ".mlmodelc") contents.compiledModels.insert("");

    const std::string base = resolved.string() + "/";
    // Unreadable subdirectories are skipped instead of failing. Any other iteration error ends the
    // walk, and what was gathered so far is returned.
    fs::recursive_directory_iterator it(resolved, fs::directory_options::skip_permission_denied, error);
    for (const fs::recursive_directory_iterator end; !error && it != end; it.increment(error)) {
        const std::string full = it->path().string();
        if (full.compare(0, base.size(), base) != 0) continue;
        const std::string relative = full.substr(base.size());
        // A compiled model is recorded as a whole and not descended into, so its files never
        // appear in `files`.
        if (it->path().extension() == ".mlmodelc") {
            contents.compiledModels.insert(relative);
            it.disable_recursion_pending();
            continue;
        }
        // Partial and validator files are left out here; adoptUnmarkedCache removes them by name
        // from listed paths.
        if (relative.ends_with(partialSuffix) || relative.ends_with(validatorSuffix)) continue;
        std::error_code statusError;
        // Links are followed, so a link to a regular file is listed as a file.
        const fs::file_status status = fs::status(it->path(), statusError);
        if (statusError) {
            if (isNotFound(statusError)) continue;  // vanished, or a dangling link
            throw fs::filesystem_error("cannot read attributes", it->path(), statusError);
        }
        if (fs::is_regular_file(status)) contents.files.insert(relative);
    }
    return contents;
}

// Each listed path belongs to the first compiled model folder on its way, if any. For example,
// "v/enc.mlmodelc/w.bin" has root "v/enc.mlmodelc". If one file fails, its whole root is removed,
// and so is anything on disk that is not listed.
void adoptUnmarkedCache(const fs::path& folder, std::string_view revision, const std::vector<RemoteFile>& files,
                        const std::optional<std::string>& subPath) {
    const auto inventory = unmarkedCacheContents(folder, revision);
    if (!inventory) return;

    const bool folderIsCompiledModel = folder.extension() == ".mlmodelc";
    std::set<std::string, std::less<>> listedPaths;
    std::set<std::string, std::less<>> listedRoots;
    std::set<std::string, std::less<>> invalidRoots;
    std::set<std::string, std::less<>> invalidFiles;
    std::vector<std::pair<std::string, std::optional<std::string>>> verified;

    for (const RemoteFile& file : files) {
        const std::string path = relativeToSubPath(file.path, subPath);
        // Listing paths are outside input: refuse any that would reach
        // beyond the model folder before anything is removed.
        const fs::path target = requireContainedPath(folder, path);

        std::optional<std::string> root;
        if (folderIsCompiledModel) {
            root = "";
        } else {
            std::string prefix;
            std::size_t start = 0;
            // The bound is `<=` and the slash is clamped to the size, so the last component is
            // examined too. For "a/b", the pieces are "a" and then "b".
            while (start <= path.size()) {
                const std::size_t slash = std::min(path.find('/', start), path.size());
                const std::string piece = path.substr(start, slash - start);
                prefix += (prefix.empty() ? "" : "/") + piece;
                if (piece.ends_with(".mlmodelc")) {
                    root = prefix;
                    break;
                }
                start = slash + 1;
            }
        }
        listedPaths.insert(path);
        if (root) listedRoots.insert(*root);

        if (verifyCachedFile(file, target)) {
            verified.emplace_back(path, root);
        } else if (root) {
            // One failing file invalidates the compiled model that holds it.
            invalidRoots.insert(*root);
        } else {
            invalidFiles.insert(path);
        }
    }
    for (const std::string& root : inventory->compiledModels) {
        // A compiled model on disk that the listing never mentions is removed whole.
        if (listedRoots.count(root) == 0) invalidRoots.insert(root);
    }
    for (const std::string& file : inventory->files) {
        if (listedPaths.count(file) == 0) invalidFiles.insert(file);
    }

    std::vector<fs::path> removals;
    for (const std::string& root : invalidRoots) removals.push_back(root.empty() ? folder : joined(folder, root));
    for (const std::string& file : invalidFiles) removals.push_back(joined(folder, file));
    for (const std::string& file : invalidFiles) {
        removals.push_back(joined(folder, file + std::string(partialSuffix)));
        removals.push_back(joined(folder, file + std::string(validatorSuffix)));
    }
    for (const auto& [file, root] : verified) {
        // Leftovers under a root that is being removed go with that root.
        if (root && invalidRoots.count(*root) != 0) continue;
        removals.push_back(joined(folder, file + std::string(partialSuffix)));
        removals.push_back(joined(folder, file + std::string(validatorSuffix)));
    }
    // Removal comes before the marker is written. If any removal throws, the folder stays unmarked
    // and is adopted again on the next call.
    for (const fs::path& item : removals) removeItem(item);

    // The folder itself may have been removed as an invalid root with an empty path, so it is
    // recreated here.
    fs::create_directories(folder);
    writeRevisionMarker(folder, revision);
}

void prepareRevisionDirectory(const fs::path& folder, std::string_view revision) {
    if (readRevisionMarker(folder).matches(revision)) {
        // Creating the folder matters for "main", which matches even when the folder does not
        // exist.
        fs::create_directories(folder);
        return;
    }
    // A dangling link at the folder's path is removed too. remove_all removes a link, not what it
    // points to.
    if (anythingAt(folder)) fs::remove_all(folder);
    fs::create_directories(folder);
    if (revision != "main") writeRevisionMarker(folder, revision);
}

namespace {

std::string gitBlobHeader(std::uint64_t size) {
    std::string header = "blob " + std::to_string(size);
    // Appended as a char, because a string literal would end at the NUL. For example, size 12
    // gives "blob 12" followed by a NUL.
    header += '\0';
    return header;
}

}  // namespace

std::optional<std::string> sha256Hex(const fs::path& url) {
    return platform::fileDigestHex(url, platform::DigestAlgorithm::sha256);
}

std::optional<std::string> gitBlobSHA1Hex(const fs::path& url) {
    const auto info = statOf(url);
    if (!info) {
        // errno is still the one set by the stat() that just failed.
        if (errno == ENOENT) return std::nullopt;
        throw std::system_error(errno, std::generic_category(), "cannot read attributes of " + url.string());
    }
    return platform::fileDigestHex(url, platform::DigestAlgorithm::sha1,
                                   gitBlobHeader(static_cast<std::uint64_t>(info->st_size)));
}

std::optional<ListedDigest> listedDigest(const RemoteFile::ContentID& id, std::string_view path) {
    const bool isGitBlob = std::holds_alternative<RemoteFile::GitBlobSHA1>(id);
    std::string expected = std::visit([](const auto& listed) { return listed.digest; }, id);
    // Lower-casing comes before validation, so upper-case hex is accepted. A git blob SHA-1 needs
    // 40 hex digits and a SHA-256 needs 64.
    std::transform(expected.begin(), expected.end(), expected.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (expected.size() != (isGitBlob ? 40u : 64u) || !std::all_of(expected.begin(), expected.end(), [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
        })) {
        // The check is off for this file: say so rather than pass it as
        // checked.
        logger().warning("Ignoring the malformed " + std::string(isGitBlob ? "git blob id" : "SHA-256") + " \"" +
                         std::visit([](const auto& listed) { return listed.digest; }, id) + "\" listed for " +
                         std::string(path) + ": its bytes are not checked against it");
        return std::nullopt;
    }
    return ListedDigest{isGitBlob ? platform::DigestAlgorithm::sha1 : platform::DigestAlgorithm::sha256,
                        std::move(expected), isGitBlob};
}

std::string ListedDigest::header(std::uint64_t size) const { return isGitBlob ? gitBlobHeader(size) : std::string(); }

std::optional<ContentDigests> contentDigests(const RemoteFile::ContentID& id, std::string_view path,
                                             const fs::path& url, std::uint64_t size) {
    auto listed = listedDigest(id, path);
    if (!listed) return std::nullopt;
    // The size comes from the caller, so a git blob header matches the size verifyCachedFile
    // already compared.
    std::optional<std::string> actual = platform::fileDigestHex(url, listed->algorithm, listed->header(size));
    if (!actual) return std::nullopt;
    return ContentDigests{std::move(listed->expected), std::move(*actual)};
}

bool verifyCachedFile(const RemoteFile& file, const fs::path& url) {
    if (!file.contentID) return false;
    std::error_code error;
    // Links are not followed, so a symbolic link at the path is never accepted, whatever it points
    // to.
    const fs::file_status status = fs::symlink_status(url, error);
    if (error) {
        if (isNotFound(error)) return false;
        throw fs::filesystem_error("cannot read attributes", url, error);
    }
    if (!fs::is_regular_file(status)) return false;
    const std::uintmax_t size = fs::file_size(url, error);
    if (error) {
        if (isNotFound(error)) return false;
        return false;  // the size cannot be read
    }
    // A negative listed size means unknown, and only the digest decides. For example, -1 skips
    // this check.
    if (file.size >= 0 && size != static_cast<std::uintmax_t>(file.size)) return false;
    const auto digests = contentDigests(*file.contentID, file.path, url, size);
    // fileDigestHex gives lowercase hex and `expected` was lowered in listedDigest, so plain
    // equality works.
    return digests && digests->actual == digests->expected;
}

std::optional<std::int64_t> fileSize(const fs::path& url) {
    const auto info = statOf(url);
    if (!info) return std::nullopt;
    return static_cast<std::int64_t>(info->st_size);
}

bool isEntryAbsent(std::string_view name, const fs::path& folder) {
    // Links are followed, so a dangling link counts as absent.
    return !existsFollowingLinks(joined(folder, name));
}

void removeFilesBlockingDirectory(const fs::path& target, const fs::path& modelFolder) {
    std::error_code error;
    // An existing real directory (not a link) inside the model folder needs nothing done.
    if (fs::is_directory(fs::symlink_status(target, error)) && isInside(target, modelFolder)) return;

    // Only levels from the model folder down are ever replaced; a target
    // elsewhere, or one that a link would carry elsewhere, is refused.
    const fs::path normalTarget = target.lexically_normal();
    const fs::path normalFolder = modelFolder.lexically_normal();
    // An empty result means the two paths cannot be related, for example one absolute and one
    // relative.
    const fs::path relative = normalTarget.lexically_relative(normalFolder);
    const std::string relativeText = relative.generic_string();
    const bool isFolderItself = relativeText == ".";
    if (relative.empty() || (!isFolderItself && !isSafeRelativePath(relativeText)) || !isInside(target, modelFolder)) {
        throw platform::cocoaError(
            platform::CocoaErrorCode::fileWriteInvalidFileName, target,
            "Refusing to create " + target.string() + ": it is not inside " + modelFolder.string());
    }

    // The levels run from the folder down. For folder /m and target /m/a/b they are /m, /m/a and
    // /m/a/b.
    std::vector<fs::path> levels{normalFolder};
    if (!isFolderItself) {
        for (const fs::path& component : relative) levels.push_back(levels.back() / component);
    }
    for (const fs::path& level : levels) {
        const fs::file_status status = fs::symlink_status(level, error);
        // This is checked before the error, because absence also sets one. Once a level is
        // missing, every deeper level is too, so the rest of the target is created in one call.
        if (status.type() == fs::file_type::not_found) {
            fs::create_directories(normalTarget);
            return;
        }
        if (error) throw fs::filesystem_error("cannot read attributes", level, error);
        // A link to a folder inside the model folder serves as that folder.
        std::error_code followError;
        if (fs::is_directory(fs::status(level, followError))) continue;
        logger().warning("Removing file blocking directory creation: " + level.string());
        // These overloads throw on failure, so a file that cannot be replaced stops the walk.
        fs::remove(level);
        fs::create_directory(level);
    }
}

std::vector<std::string> sizeShortfalls(const std::vector<RemoteFile>& files, const fs::path& folder,
                                        const std::optional<std::string>& subPath) {
    std::vector<std::string> lines;
    for (const RemoteFile& file : files) {
        // Sizes of 0 or below (empty or unknown) give nothing to compare.
        if (file.size <= 0) continue;
        const std::string path = relativeToSubPath(file.path, subPath);
        const auto target = containedPath(folder, path);
        if (!target) continue;  // not a place in the folder; nothing local to compare
        // An absent file counts as 0 bytes. For example, listed 1000 with none local gives "x.bin
        // (0/1000 bytes)". A larger local file is never reported.
        const std::int64_t local = fileSize(*target).value_or(0);
        if (local < file.size) {
            lines.push_back(path + " (" + std::to_string(local) + "/" + std::to_string(file.size) + " bytes)");
        }
    }
    // Sorting keeps the output in the same order whatever the listing order.
    std::sort(lines.begin(), lines.end());
    return lines;
}

void deleteCorruptedCache(const fs::path& folder) {
    if (!anythingAt(folder)) return;
    std::error_code error;
    fs::remove_all(folder, error);
    if (!error) {
        logger().info("Successfully deleted corrupted cache at " + folder.string());
    } else if (!isNotFound(error)) {
        logger().warning("Failed to delete cache: " + error.message());
        logger().info("Will attempt to overwrite during re-download");
    }
}

bool isFileNotFound(const std::exception_ptr& error) {
    std::set<const void*> visited;
    platform::ErrorObject object = platform::errorObject(error);
    // The walk follows each error's underlying error. The set of identities ends it on a cycle,
    // and a null identity ends it with false.
    while (object.identity != nullptr && visited.insert(object.identity).second) {
        if (object.domain == platform::cocoaErrorDomain &&
            (object.code == platform::CocoaErrorCode::fileNoSuchFile ||
             object.code == platform::CocoaErrorCode::fileReadNoSuchFile)) {
            return true;
        }
        if (object.domain == platform::posixErrorDomain && object.code == ENOENT) return true;
        if (!object.underlying) return false;
        object = platform::errorObject(object.underlying);
    }
    return false;
}

}  // namespace sonvex::DownloadUtils
