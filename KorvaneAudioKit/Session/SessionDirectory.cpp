/*
 * Rejects a session directory path whose native text holds a NUL anywhere, with an
 * invalid-argument filesystem_error naming the path.
 */
#include "KorvaneAudioKit/Session/SessionDirectory.hpp"

#include <system_error>

namespace korvane {

void requireUsableDirectory(const std::filesystem::path& directory) {
    if (directory.native().find('\0') != std::filesystem::path::string_type::npos) {
        throw std::filesystem::filesystem_error("the session directory cannot be used", directory,
                                                std::make_error_code(std::errc::invalid_argument));
    }
}

}  // namespace korvane
