#pragma once

#include <filesystem>

namespace korvane {

/// Refuses a session directory whose text the system calls would read
/// differently from us: a NUL character ends a path for every system call,
/// so "D/mic.wav\0" would name "D/mic.wav" while every comparison and log
/// line saw the whole text. Throws std::filesystem::filesystem_error
/// (invalid argument) naming the directory, as any unusable directory does.
void requireUsableDirectory(const std::filesystem::path& directory);

}  // namespace korvane
