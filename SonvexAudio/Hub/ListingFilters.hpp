#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace sonvex::DownloadUtils {

// Decides, for each entry of a repository listing (its path from the
// repository root and whether it is a directory), whether to keep it: a kept
// file goes into the result, a kept directory is listed further.
using ListingFilter = std::function<bool(std::string_view path, bool isDirectory)>;

// Every filter below refuses a path that cannot name a place in a model
// folder (see isSafeRelativePath), whatever else it would say.

// The files a repository download needs: the required model folders
// (`prefixes`, each an entry's path ending in "/", sub-path in front), the
// folders on the way to them and, depending on the sub-path, loose support
// files.
ListingFilter requiredEntryFilter(std::optional<std::string> subPath, std::vector<std::string> prefixes,
                                  bool includesLooseSupportFiles);

// Files directly at the listed level whose last path component is one of
// `names`; directories are never entered.
ListingFilter fileNameFilter(std::set<std::string, std::less<>> names);

// The remote entries that correspond to something in a local folder
// (`folders` and `files`, relative to the sub-path) and the directories on
// the way to them. An empty folder path stands for the whole folder.
ListingFilter cachedEntryFilter(std::optional<std::string> subPath, std::set<std::string, std::less<>> folders,
                                std::set<std::string, std::less<>> files);

// The given repository paths, everything below them, and the directories on
// the way to them.
ListingFilter pathListFilter(std::vector<std::string> paths);

}  // namespace sonvex::DownloadUtils
