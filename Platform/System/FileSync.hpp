#pragma once

#include <filesystem>

namespace platform {

// Flushes a file's data and metadata to the storage device. Our stand-in for
// F_FULLFSYNC: on Linux fsync already waits for the device's write cache.
// Throws std::system_error.
void fullSync(int fd);

// Flushes a directory, so that files created, renamed or removed in it stay
// that way after a crash. Throws std::system_error.
void syncDirectory(const std::filesystem::path& directory);

}  // namespace platform
