/*
 * Deletes a model folder and everything under it, treating a missing path as nothing to do.
 */
#include "SonvexAudio/Transducer/ModelFolders.hpp"

#include <system_error>

namespace sonvex {

namespace fs = std::filesystem;

void removeModelFolder(const fs::path& path) {
    std::error_code error;
    // With symlink_status, a dangling link counts as present, so the link itself is removed.
    if (!fs::exists(fs::symlink_status(path, error))) return;
    fs::remove_all(path, error);
    if (error) throw fs::filesystem_error("Cannot remove the model folder", path, error);
}

}  // namespace sonvex
