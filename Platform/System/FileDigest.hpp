#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

enum class DigestAlgorithm { sha1, sha256 };

/// The lower-case hexadecimal digest of `header` followed by every byte of
/// the file, read in 1 MiB chunks. Nothing when the file does not exist;
/// throws std::system_error when it cannot be opened or read otherwise.
std::optional<std::string> fileDigestHex(const std::filesystem::path& path, DigestAlgorithm algorithm,
                                         std::string_view header = {});

}  // namespace platform
