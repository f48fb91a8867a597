/*
 * Resolves per-user folders from environment variables, with fixed fallbacks. Data and cache
 * folders take their XDG variable only when it is absolute, and otherwise are built under
 * homeDirectory(), which prefers an absolute $HOME to the password database and ends at "/".
 */
#include "Platform/System/Folders.hpp"

#include "Platform/System/Environment.hpp"

#include <pwd.h>
#include <unistd.h>

#include <vector>

namespace platform {

namespace {

// XDG base directories must be absolute; anything else is ignored.
std::optional<std::filesystem::path> absoluteFromEnvironment(const char* name) {
    auto value = environmentValue(name);
    // Example: XDG_CACHE_HOME="cache" is ignored because it does not start with '/'.
    if (!value || value->empty() || value->front() != '/') {
        return std::nullopt;
    }
    return std::filesystem::path(*value);
}

}  // namespace

std::filesystem::path homeDirectory() {
    if (auto home = absoluteFromEnvironment("HOME")) {
        return *home;
    }
    long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf can give -1 when there is no fixed limit; 16384 bytes are used then.
    std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // Success needs a zero return, a found entry and a home field; failing any of these, the root
    // folder is returned.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir) {
        return found->pw_dir;
    }
    return "/";
}

std::filesystem::path applicationSupportDirectory() {
    if (auto data = absoluteFromEnvironment("XDG_DATA_HOME")) {
        return *data;
    }
    return homeDirectory() / ".local" / "share";
}

std::filesystem::path cachesDirectory() {
    if (auto cache = absoluteFromEnvironment("XDG_CACHE_HOME")) {
        return *cache;
    }
    return homeDirectory() / ".cache";
}

std::filesystem::path temporaryDirectory() {
    // TMPDIR is taken as given, relative or not, as long as it is non-empty.
    if (auto tmp = environmentValue("TMPDIR"); tmp && !tmp->empty()) {
        return *tmp;
    }
    return "/tmp";
}

}  // namespace platform
