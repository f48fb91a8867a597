#include "SonvexAudio/Hub/RepositoryPath.hpp"

#include "Platform/System/PlatformError.hpp"

#include <algorithm>

namespace sonvex::DownloadUtils {

namespace fs = std::filesystem;

bool isSafeRelativePath(std::string_view path) {
    if (path.empty() || path.front() == '/') return false;
    if (path.find('\\') != std::string_view::npos || path.find('\0') != std::string_view::npos) return false;
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = path.find('/', start);
        const std::string_view component =
            path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (component.empty() || component == "." || component == "..") return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

bool isInside(const fs::path& path, const fs::path& folder) {
    std::error_code error;
    const fs::path resolvedFolder = fs::weakly_canonical(folder, error);
    if (error) return false;
    const fs::path resolvedPath = fs::weakly_canonical(path, error);
    if (error) return false;
    auto folderIt = resolvedFolder.begin();
    auto pathIt = resolvedPath.begin();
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
    if (!isSafeRelativePath(relativePath)) return std::nullopt;
    fs::path candidate = joined(folder, relativePath);
    if (!isInside(candidate, folder)) return std::nullopt;
    return candidate;
}

fs::path requireContainedPath(const fs::path& folder, std::string_view relativePath) {
    if (auto path = containedPath(folder, relativePath)) return *path;
    std::string shown(relativePath);
    std::replace(shown.begin(), shown.end(), '\0', '?');
    throw platform::cocoaError(
        platform::CocoaErrorCode::fileWriteInvalidFileName, folder,
        "Refusing repository path \"" + shown + "\": it does not name a place inside " + folder.string());
}

std::string relativeToSubPath(std::string_view path, const std::optional<std::string>& subPath) {
    if (subPath) {
        const std::string prefix = *subPath + "/";
        if (path.substr(0, prefix.size()) == prefix) return std::string(path.substr(prefix.size()));
    }
    return std::string(path);
}

}  // namespace sonvex::DownloadUtils
