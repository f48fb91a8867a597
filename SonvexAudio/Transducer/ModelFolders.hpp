#pragma once

#include <filesystem>

namespace sonvex {

// Removes whatever is at `path` before a forced download; an absent path is
// fine. Throws the file system's error.
void removeModelFolder(const std::filesystem::path& path);

}  // namespace sonvex
