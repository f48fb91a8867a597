/*
 * Decides whether paths named by a remote repository listing may become places inside a local
 * model folder. Text checks run first: the path's form, reserved cache names, and lying under the
 * listed sub-path. containedPath then joins the path as text and confirms, with symbolic links
 * resolved, that the result still lies in the folder. The require forms turn a refusal into a
 * platform error naming the path. requireListedPath strips the listed sub-path first, so
 * root-relative listing paths land inside the local copy of that sub-path.
 */
#include "SonvexAudio/Hub/RepositoryPath.hpp"

#include "Platform/System/PlatformError.hpp"
#include "SonvexAudio/Hub/ModelCacheStore.hpp"

#include <algorithm>

namespace sonvex::DownloadUtils {

namespace fs = std::filesystem;

bool isSafeRelativePath(std::string_view path) {
    if (path.empty() || path.front() == '/') return false;
    if (path.find('\\') != std::string_view::npos || path.find('\0') != std::string_view::npos) return false;
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = path.find('/', start);
        // Each "/" ends a component. A leading, doubled or trailing slash yields an empty
        // component, so "a//b" and "a/" are refused.
        const std::string_view component =
            path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (component.empty() || component == "." || component == "..") return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

bool isReservedCacheName(std::string_view relativePath) {
    // The revision marker is reserved only as the whole path, at the folder's top. The same name
    // deeper down passes this test.
    if (relativePath == revisionMarkerName) return true;
    const auto endsWith = [](std::string_view text, std::string_view suffix) {
        return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
    };
    std::size_t start = 0;
    // start may equal size, so the empty component after a trailing slash is still checked. min
    // clamps npos to the end of the text, so the last component runs to the end.
    while (start <= relativePath.size()) {
        const std::size_t slash = std::min(relativePath.find('/', start), relativePath.size());
        const std::string_view component = relativePath.substr(start, slash - start);
        if (endsWith(component, partialSuffix) || endsWith(component, validatorSuffix)) return true;
        start = slash + 1;
    }
    return false;
}

bool isStrictlyInside(std::string_view path, std::string_view folder) {
    while (!folder.empty() && folder.back() == '/') folder.remove_suffix(1);
    // An empty folder stands for the repository root, and any non-empty path lies below it.
    if (folder.empty()) return !path.empty();
    // The size test demands at least one character after the slash. With folder "a", "a/b" passes,
    // while "a", "a/" and "ab/c" fail.
    return path.size() > folder.size() + 1 && path.substr(0, folder.size()) == folder && path[folder.size()] == '/';
}

bool isInside(const fs::path& path, const fs::path& folder) {
    std::error_code error;
    // weakly_canonical resolves the existing prefix through symbolic links and normalises the
    // rest. A link inside the folder that points elsewhere therefore makes the path fail. Any
    // resolution error counts as outside.
    const fs::path resolvedFolder = fs::weakly_canonical(folder, error);
    if (error) return false;
    const fs::path resolvedPath = fs::weakly_canonical(path, error);
    if (error) return false;
    auto folderIt = resolvedFolder.begin();
    auto pathIt = resolvedPath.begin();
    // Paths are compared component by component rather than as text prefixes, so "/m/ab" is not
    // taken as inside "/m/a".
    for (; folderIt != resolvedFolder.end(); ++folderIt, ++pathIt) {
        // A trailing separator of the folder shows up as an empty component.
        if (folderIt->empty()) continue;
        if (pathIt == resolvedPath.end() || *pathIt != *folderIt) return false;
    }
    return true;
}

fs::path joined(const fs::path& folder, std::string_view name) {
    std::string text = folder.string();
    if (text.empty() || text.back() != '/') text += '/';
    text += name;
    return fs::path(text);
}

std::optional<fs::path> containedPath(const fs::path& folder, std::string_view relativePath) {
    // The cheap text checks run before isInside touches the file system.
    if (!isSafeRelativePath(relativePath) || isReservedCacheName(relativePath)) return std::nullopt;
    fs::path candidate = joined(folder, relativePath);
    if (!isInside(candidate, folder)) return std::nullopt;
    return candidate;
}

namespace {

[[noreturn]] void refuse(const fs::path& folder, std::string_view relativePath) {
    std::string shown(relativePath);
    // NUL bytes show as "?" in the message.
    std::replace(shown.begin(), shown.end(), '\0', '?');
    // The reserved-file reason is given only for a well-formed path. A malformed one gets the "not
    // inside" wording even when it also ends in a reserved suffix.
    const std::string why = isSafeRelativePath(relativePath) && isReservedCacheName(relativePath)
                                ? "it names a file the model cache keeps for itself in "
                                : "it does not name a place inside ";
    throw platform::cocoaError(platform::CocoaErrorCode::fileWriteInvalidFileName, folder,
                               "Refusing repository path \"" + shown + "\": " + why + folder.string());
}

}  // namespace

fs::path requireContainedPath(const fs::path& folder, std::string_view relativePath) {
    if (auto path = containedPath(folder, relativePath)) return *path;
    // refuse is [[noreturn]], so nothing follows it.
    refuse(folder, relativePath);
}

fs::path requireListedPath(const fs::path& folder, std::string_view path, std::string_view subPath) {
    // An entry not strictly below the sub-path is refused before any stripping.
    if (!isStrictlyInside(path, subPath)) refuse(folder, path);
    while (!subPath.empty() && subPath.back() == '/') subPath.remove_suffix(1);
    // Trailing slashes of subPath were trimmed above. So "a/b/" with "a/b/c/d" joins "c/d" to
    // folder, and the root sub-path uses the path whole.
    return requireContainedPath(folder, subPath.empty() ? path : path.substr(subPath.size() + 1));
}

std::string relativeToSubPath(std::string_view path, const std::optional<std::string>& subPath) {
    if (subPath) {
        const std::string prefix = *subPath + "/";
        // Unlike requireListedPath, a path outside the sub-path is returned unchanged rather than
        // refused.
        if (path.substr(0, prefix.size()) == prefix) return std::string(path.substr(prefix.size()));
    }
    return std::string(path);
}

}  // namespace sonvex::DownloadUtils
