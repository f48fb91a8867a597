#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

namespace sonvex {

// A model package ready to compile: the package itself when it holds no
// symbolic link, else a copy in a fresh temporary folder with every link
// resolved (a package may be made of links to files stored beside it).
// The copy takes only folders and regular files, refuses a link back into
// its own ancestors, and stops past a cap on entries and bytes so that links
// fanning out inside a package cannot fill the disk; a refused or failed
// copy leaves no temporary folder behind.
struct TamselPackage {
    // How far a copy may grow, far above any real package.
    struct Limits {
        std::uint64_t maximumEntries = 100'000;
        std::uint64_t maximumBytes = std::uint64_t{4} << 30;
    };

    // The package to compile.
    std::filesystem::path url;
    // The staging folder to delete after compiling; none when the package is
    // compiled where it lies.
    std::optional<std::filesystem::path> temporaryDirectory;

    // Stages the package at `packageURL`. Throws TamselError::invalidModel
    // for a link cycle ("Package contains a symbolic-link cycle"), an entry
    // that is neither a folder nor a regular file ("Package contains an
    // unsupported entry") or a copy past the limits ("Package expands too
    // far when its links are resolved"); file-system errors pass through.
    static TamselPackage staging(const std::filesystem::path& packageURL, const Limits& limits);
    static TamselPackage staging(const std::filesystem::path& packageURL);

    // Deletes the staging folder, if any. Never throws.
    void removeTemporaryDirectory() const noexcept;

    // What a copy has taken so far, checked against the limits.
    struct CopyBudget {
        Limits limits;
        std::uint64_t entries = 0;
        std::uint64_t bytes = 0;
    };
    // Copies `source` to `destination` with every link resolved. `visited`
    // holds the resolved folders on the current path: reaching one of them
    // again is a cycle, while one folder reached through two links is copied
    // twice.
    static void copyResolvingSymbolicLinks(const std::filesystem::path& source,
                                           const std::filesystem::path& destination,
                                           const std::set<std::string>& visited, CopyBudget& budget);
};

}  // namespace sonvex
