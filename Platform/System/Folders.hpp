#pragma once

#include <filesystem>

namespace platform {

// The user's home folder: $HOME, or the password database's entry.
std::filesystem::path homeDirectory();

// Where the user's application data lives (the Application Support folder):
// $XDG_DATA_HOME, or ~/.local/share when it is unset, empty or relative.
std::filesystem::path applicationSupportDirectory();

// Where caches live: $XDG_CACHE_HOME, or ~/.cache when it is unset, empty or
// relative.
std::filesystem::path cachesDirectory();

// The process's temporary folder: $TMPDIR, or /tmp.
std::filesystem::path temporaryDirectory();

}  // namespace platform
