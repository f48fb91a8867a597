/*
 * Reads a whole file in binary mode into a string, turning failures to open or read into
 * std::system_error.
 */
#include "Platform/System/FileContents.hpp"

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

namespace platform {

std::string readFileContents(const std::filesystem::path& file) {
    // Cleared so that an open failure which sets no errno is reported as EIO rather than a stale
    // value.
    errno = 0;
    std::ifstream stream(file, std::ios::binary);
    if (!stream) throw std::system_error(errno ? errno : EIO, std::generic_category(), "cannot open " + file.string());
    std::ostringstream contents;
    contents << stream.rdbuf();
    // Reading a folder opens but fails at the first read.
    if (stream.bad() ||
        (stream.fail() && !stream.eof() && contents.tellp() == 0 && !std::filesystem::is_regular_file(file))) {
        throw std::system_error(std::filesystem::is_directory(file) ? EISDIR : EIO, std::generic_category(),
                                "cannot read " + file.string());
    }
    // Moving out of the ostringstream hands over its buffer instead of copying it.
    return std::move(contents).str();
}

}  // namespace platform
