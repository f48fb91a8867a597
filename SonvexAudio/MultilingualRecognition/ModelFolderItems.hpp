#pragma once

#include <filesystem>
#include <system_error>

namespace sonvex {

// Whether something stands at `path`, links followed; a path that cannot be
// read counts as absent.
inline bool itemExists(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::exists(path, error);
}

// Whether an entry stands at `path` itself: a link counts even when what it
// names is gone.
inline bool entryExists(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::exists(std::filesystem::symlink_status(path, error));
}

}  // namespace sonvex
