/*
 * Stages a model package for compiling. A package with no symbolic link is used where it lies;
 * otherwise it is copied into a fresh temporary folder, with each link replaced by what it points
 * to. The copy recurses through folders, resolving each entry with canonical. It refuses cycles by
 * tracking the folders on the current path, and it charges each entry to a shared budget. Any
 * failure during the copy removes the temporary folder before the error passes on.
 */
#include "SonvexAudio/OtherRecognition/TamselPackage.hpp"

#include <system_error>

#include "Platform/System/Folders.hpp"
#include "Platform/System/Uuid.hpp"
#include "SonvexAudio/OtherRecognition/TamselError.hpp"

namespace sonvex {

namespace fs = std::filesystem;

namespace {

// Whether any entry below `folder`, at any depth, is a symbolic link. A
// folder that cannot be walked holds none; an entry that cannot be read
// throws.
bool containsSymbolicLink(const fs::path& folder) {
    std::error_code error;
    // With no options the walk does not descend through linked folders; it only reports them as
    // entries.
    fs::recursive_directory_iterator walk(folder, fs::directory_options::none, error);
    if (error) return false;
    for (const fs::recursive_directory_iterator end; walk != end; walk.increment(error)) {
        if (error) throw fs::filesystem_error("Cannot walk the model package", folder, error);
        // Stops at the first link, since one is enough to require a copy.
        if (walk->is_symlink()) return true;
    }
    if (error) throw fs::filesystem_error("Cannot walk the model package", folder, error);
    return false;
}

void take(TamselPackage::CopyBudget& budget, std::uint64_t bytes) {
    // Every folder and file costs one entry, and folders add 0 bytes. With the default limits, the
    // 100,001st entry throws.
    ++budget.entries;
    budget.bytes += bytes;
    if (budget.entries > budget.limits.maximumEntries || budget.bytes > budget.limits.maximumBytes)
        throw TamselError::invalidModel("Package expands too far when its links are resolved");
}

}  // namespace

TamselPackage TamselPackage::staging(const fs::path& packageURL, const Limits& limits) {
    // A link on the package path itself is resolved here, so only links inside the package decide
    // whether a copy is made.
    const fs::path resolved = fs::weakly_canonical(packageURL);
    if (!containsSymbolicLink(resolved)) return {resolved, std::nullopt};

    const fs::path folder = platform::temporaryDirectory() / platform::makeUuidString();
    fs::create_directories(folder);
    // The copy keeps the name the caller used rather than the resolved target's name, and takes
    // the parent's name when the path ends in a separator.
    fs::path name = packageURL.filename();
    if (name.empty()) name = packageURL.parent_path().filename();
    const fs::path destination = folder / name;
    try {
        CopyBudget budget{limits};
        copyResolvingSymbolicLinks(resolved, destination, {}, budget);
    } catch (...) {
        // Errors while deleting are ignored so that the original exception is the one rethrown.
        std::error_code ignored;
        fs::remove_all(folder, ignored);
        throw;
    }
    return {destination, folder};
}

TamselPackage TamselPackage::staging(const fs::path& packageURL) { return staging(packageURL, Limits{}); }

void TamselPackage::removeTemporaryDirectory() const noexcept {
    if (!temporaryDirectory) return;
    std::error_code ignored;
    fs::remove_all(*temporaryDirectory, ignored);
}

void TamselPackage::copyResolvingSymbolicLinks(const fs::path& source, const fs::path& destination,
                                               const std::set<std::string>& visited, CopyBudget& budget) {
    // Resolving each entry replaces a link with its target, so the copy holds the file or folder
    // the link points to.
    const fs::path resolved = fs::canonical(source);
    const fs::file_status status = fs::status(resolved);
    if (fs::is_directory(status)) {
        if (visited.contains(resolved.string()))
            throw TamselError::invalidModel("Package contains a symbolic-link cycle");
        // Each branch works on its own copy of the set, so sibling folders never appear in each
        // other's paths and only a return to an ancestor counts as a cycle.
        std::set<std::string> path = visited;
        path.insert(resolved.string());
        take(budget, 0);
        // create_directory returns false when the destination already exists, and that case is
        // reported as an error.
        if (!fs::create_directory(destination))
            throw fs::filesystem_error("Cannot create the folder", destination,
                                       std::make_error_code(std::errc::file_exists));
        for (const fs::directory_entry& child : fs::directory_iterator(resolved))
            copyResolvingSymbolicLinks(child.path(), destination / child.path().filename(), path, budget);
        return;
    }
    // Named pipes, sockets and devices would never end or never fit.
    if (!fs::is_regular_file(status)) throw TamselError::invalidModel("Package contains an unsupported entry");
    // The size is charged before copying, so an over-budget file throws without being written.
    take(budget, fs::file_size(resolved));
    fs::copy_file(resolved, destination);
}

}  // namespace sonvex
