/*
 * Builds predicates that decide which entries of a repository listing to download or keep, each
 * given a relative path and whether it is a directory. Every filter first rejects paths that fail
 * isSafeRelativePath. Directories are also accepted when they are ancestors of a wanted path, so a
 * walk of the listing can reach the entries below them. requiredEntryFilter treats model bundles
 * specially, fileNameFilter matches last components only, cachedEntryFilter compares after
 * relativeToSubPath, and pathListFilter matches listed paths and everything inside them.
 */
#include "SonvexAudio/Hub/ListingFilters.hpp"

#include "SonvexAudio/Hub/RepositoryPath.hpp"

#include <algorithm>

namespace sonvex::DownloadUtils {
namespace {

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool isModelBundleLike(std::string_view path) {
    // A bundle path itself, or anything inside a compiled bundle.
    return path.ends_with(".mlmodelc") || path.ends_with(".mlpackage") || contains(path, ".mlmodelc/");
}
// isModelBundleLike plus anything inside a package bundle.
bool isModelPart(std::string_view path) { return isModelBundleLike(path) || contains(path, ".mlpackage/"); }

bool underSomePrefix(std::string_view path, const std::vector<std::string>& prefixes) {
    return std::any_of(prefixes.begin(), prefixes.end(),
                       [&](const std::string& prefix) { return path.starts_with(prefix); });
}
// `path` is an ancestor of some prefix: the prefix begins with path + "/".
bool ancestorOfSomePrefix(std::string_view path, const std::vector<std::string>& prefixes) {
    // Adding the slash keeps "a" from matching prefix "ab/"; prefix "a/b/" makes both "a" and
    // "a/b" ancestors.
    const std::string withSlash = std::string(path) + "/";
    return std::any_of(prefixes.begin(), prefixes.end(),
                       [&](const std::string& prefix) { return prefix.starts_with(withSlash); });
}

std::string_view lastComponent(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

ListingFilter requiredEntryFilter(std::optional<std::string> subPath, std::vector<std::string> prefixes,
                                  bool includesLooseSupportFiles) {
    return [subPath = std::move(subPath), prefixes = std::move(prefixes), includesLooseSupportFiles](
               std::string_view path, bool isDirectory) {
        if (!isSafeRelativePath(path)) return false;
        if (isDirectory) {
            if (!subPath) {
                // Without a subPath, an empty prefix list accepts every directory.
                return prefixes.empty() || underSomePrefix(path, prefixes) || ancestorOfSomePrefix(path, prefixes);
            }
            if (isModelPart(path) && !prefixes.empty()) {
                // A bundle directory matches a prefix naming it with a trailing slash:
                // "m.mlmodelc" passes for prefix "m.mlmodelc/".
                return underSomePrefix(std::string(path) + "/", prefixes) || ancestorOfSomePrefix(path, prefixes);
            }
            return path == *subPath || path.starts_with(*subPath + "/") || underSomePrefix(path, prefixes) ||
                   ancestorOfSomePrefix(path, prefixes);
        }
        if (!subPath) {
            const std::string withSlash = std::string(path) + "/";
            if (prefixes.empty() || underSomePrefix(path, prefixes) ||
                std::find(prefixes.begin(), prefixes.end(), withSlash) != prefixes.end()) {
                return true;
            }
            // Otherwise only loose .json or .txt files pass, and only when the flag is set.
            return includesLooseSupportFiles && (path.ends_with(".json") || path.ends_with(".txt"));
        }
        // With a subPath, only files inside it are candidates.
        if (!path.starts_with(*subPath + "/")) return false;
        if (prefixes.empty() || underSomePrefix(path, prefixes)) return true;
        // Files outside the prefixes still pass as .json, .model or .bin support files, but not
        // when they belong to a model bundle.
        return !isModelPart(path) && (path.ends_with(".json") || path.ends_with(".model") || path.ends_with(".bin"));
    };
}

ListingFilter fileNameFilter(std::set<std::string, std::less<>> names) {
    return [names = std::move(names)](std::string_view path, bool isDirectory) {
        if (isDirectory || !isSafeRelativePath(path)) return false;
        // Matches the last path component only, so "a/b/config.json" passes for the name
        // "config.json"; directories never pass.
        return names.count(lastComponent(path)) != 0;
    };
}

ListingFilter cachedEntryFilter(std::optional<std::string> subPath, std::set<std::string, std::less<>> folders,
                                std::set<std::string, std::less<>> files) {
    return [subPath = std::move(subPath), folders = std::move(folders), files = std::move(files)](std::string_view path,
                                                                                                  bool isDirectory) {
        if (!isSafeRelativePath(path)) return false;
        const std::string relative = relativeToSubPath(path, subPath);
        for (const std::string& folder : folders) {
            // An empty folder name accepts every entry.
            if (folder.empty() || folder == relative || relative.starts_with(folder + "/")) return true;
        }
        if (files.count(relative) != 0) return true;
        if (isDirectory) {
            const std::string withSlash = relative + "/";
            for (const std::string& folder : folders) {
                // A directory on the way to a wanted folder or file is kept so its contents can be
                // reached.
                if (folder.starts_with(withSlash)) return true;
            }
            for (const std::string& file : files) {
                if (file.starts_with(withSlash)) return true;
            }
        }
        return false;
    };
}

ListingFilter pathListFilter(std::vector<std::string> paths) {
    return [paths = std::move(paths)](std::string_view path, bool isDirectory) {
        if (!isSafeRelativePath(path)) return false;
        const std::string withSlash = std::string(path) + "/";
        for (const std::string& entry : paths) {
            // An entry matches itself and everything below it, and any directory above it.
            if (entry == path || path.starts_with(entry + "/")) return true;
            if (isDirectory && entry.starts_with(withSlash)) return true;
        }
        return false;
    };
}

}  // namespace sonvex::DownloadUtils
