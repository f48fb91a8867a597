#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace sonvex {

// One file of a repository listing: its path from the repository root, its
// published size (-1 when the listing gave none) and, when the service gave
// one, the id of its content.
struct RemoteFile {
    // SHA-256 of the file's bytes (files kept in large-file storage).
    struct LfsSHA256 {
        std::string digest;
        bool operator==(const LfsSHA256&) const = default;
    };
    // The git blob object id (files kept in the repository itself).
    struct GitBlobSHA1 {
        std::string digest;
        bool operator==(const GitBlobSHA1&) const = default;
    };
    using ContentID = std::variant<LfsSHA256, GitBlobSHA1>;

    std::string path;
    std::int64_t size = -1;
    std::optional<ContentID> contentID;

    bool operator==(const RemoteFile&) const = default;
};

}  // namespace sonvex
