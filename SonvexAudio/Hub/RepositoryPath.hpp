#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace sonvex::DownloadUtils {

// Paths that a repository listing hands us are outside input. One is usable
// as a place in a model folder only when it is relative, made of "/"-separated
// components none of which is empty, "." or "..", and holds no backslash and
// no NUL byte.
bool isSafeRelativePath(std::string_view path);

// Whether `relativePath` (from a model folder) names one of the files the
// cache keeps for itself: the revision marker at the folder's top, or a
// partial or validator file (any component ending in ".partial" or
// ".partial.etag"). A listing must never write over those.
bool isReservedCacheName(std::string_view relativePath);

// Whether the listing path `path` lies strictly below the listed folder
// `folder` (a path from the repository root, "" for the root itself): it
// begins with the folder and "/" and goes on after them. A listing's entries
// must; the folder itself, its parents and its neighbours are not its own.
bool isStrictlyInside(std::string_view path, std::string_view folder);

// `folder` joined with `relativePath` when the path is safe, names no
// reserved cache file, and the result, with symbolic links resolved, still
// lies inside `folder` (also resolved); none otherwise.
std::optional<std::filesystem::path> containedPath(const std::filesystem::path& folder, std::string_view relativePath);

// The same, throwing platform::PlatformError (Cocoa domain, invalid file
// name) that names the refused path.
std::filesystem::path requireContainedPath(const std::filesystem::path& folder, std::string_view relativePath);

// The place in `folder` (the local copy of the repository folder `subPath`)
// of the listed path `path`: its rest after `subPath` and "/", joined as
// requireContainedPath does. A path not strictly inside `subPath` is refused
// the same way.
std::filesystem::path requireListedPath(const std::filesystem::path& folder, std::string_view path,
                                        std::string_view subPath);

// True when `path`, with symbolic links resolved, is `folder` or lies below it.
bool isInside(const std::filesystem::path& path, const std::filesystem::path& folder);

// `folder` followed by "/" and `name` as text, so that a name beginning with
// "/" still lands inside the folder (std::filesystem's operator/ would
// replace the folder).
std::filesystem::path joined(const std::filesystem::path& folder, std::string_view name);

// A listing path made relative to the repository's sub-path: without the
// leading sub-path and "/" when it begins with them, else unchanged.
std::string relativeToSubPath(std::string_view path, const std::optional<std::string>& subPath);

}  // namespace sonvex::DownloadUtils
