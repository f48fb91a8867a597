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

// `folder` joined with `relativePath` when the path is safe and the result,
// with symbolic links resolved, still lies inside `folder` (also resolved);
// none otherwise.
std::optional<std::filesystem::path> containedPath(const std::filesystem::path& folder, std::string_view relativePath);

// The same, throwing platform::PlatformError (Cocoa domain, invalid file
// name) that names the refused path.
std::filesystem::path requireContainedPath(const std::filesystem::path& folder, std::string_view relativePath);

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
