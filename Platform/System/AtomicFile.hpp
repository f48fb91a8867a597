#pragma once

#include <filesystem>
#include <string_view>

namespace platform {

// Replaces the file at `path` with `bytes` so that readers see either the old
// or the new content, never a part: the bytes go to "<name>.tmp" in the same
// folder, which is then renamed over `path`. Whatever holds the temporary
// name is removed first, so a symbolic link there is never written through. With `fsync` the temporary file
// is flushed before the rename and the folder after it. On failure the
// temporary file is removed, `path` is left as it was, and std::system_error
// is thrown.
void writeFileAtomically(const std::filesystem::path& path, std::string_view bytes, bool fsync = false);

}  // namespace platform
