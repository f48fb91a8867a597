#pragma once

#include <filesystem>
#include <string>

namespace platform {

// Every byte of a regular file. A file that cannot be opened or read throws
// std::system_error with the operating system's error and the path.
std::string readFileContents(const std::filesystem::path& file);

}  // namespace platform
