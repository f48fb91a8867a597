/*
 * Loads ML models and deletes the temporary folder a compile step produced, whether loading
 * succeeds or fails. compilerFolder accepts a bundle only when its parent folder carries the
 * compiler prefix and sits directly inside the temporary directory. loadRemovingCompiled ties
 * removal of that folder to a scope guard around MLModel::load. loadBundleOrPackage prefers an
 * existing compiled bundle, which it loads without removing anything, and falls back to compiling
 * a package.
 */
#include "SonvexAudio/Core/ML/CompiledModelLoading.hpp"

#include <stdexcept>
#include <string>
#include <system_error>

#include "Platform/ML/MLModel.hpp"

namespace sonvex {

namespace fs = std::filesystem;
using platform::ml::MLModel;
using platform::ml::MLModelConfiguration;

namespace {

// Matched against the name of the bundle's parent folder.
constexpr std::string_view compilerFolderPrefix = "korvane-mlcompile-";

// `folder` without "." or ".." steps or a trailing separator.
fs::path normalFolder(const fs::path& folder) {
    fs::path normal = folder.lexically_normal();
    // Drops the empty filename a trailing separator leaves, so "/tmp/" compares equal to the
    // parent path "/tmp".
    if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
    return normal;
}

// The compiler's folder around `compiled`, or an empty path when the bundle
// does not sit directly in a folder the compiler makes.
fs::path compilerFolder(const fs::path& compiled) {
    const fs::path bundle = compiled.lexically_normal();
    const fs::path name = bundle.filename();
    // Paths whose last component is empty, "." or ".." after normalizing have no bundle name and
    // are refused.
    if (name.empty() || name == "." || name == "..") return {};
    const fs::path folder = bundle.parent_path();
    // Relative folders are refused, so a bundle under the current directory never qualifies.
    if (!folder.is_absolute() || !folder.filename().string().starts_with(compilerFolderPrefix)) return {};
    std::error_code error;
    fs::path temporary = fs::temp_directory_path(error);
    if (error) temporary = "/tmp";  // where the compiler falls back to as well
    const fs::path parent = folder.parent_path();
    // A plain lexical match comes first.
    if (parent == normalFolder(temporary)) return folder;
    // fs::equivalent compares the actual files, so a temporary directory reached through a symlink
    // still matches; any error counts as no match.
    if (fs::equivalent(parent, temporary, error) && !error) return folder;
    return {};
}

}  // namespace

std::shared_ptr<MLModel> loadRemovingCompiled(const fs::path& compiled, const MLModelConfiguration& configuration) {
    const fs::path folder = compilerFolder(compiled);
    // The throw happens before the guard exists, so nothing is removed.
    if (folder.empty())
        throw std::invalid_argument("Not a compiled model in a \"" + std::string(compilerFolderPrefix) +
                                    "\" folder of the temporary directory: " + compiled.string());
    // The guard's destructor runs after MLModel::load returns or throws, so the folder is removed
    // in both cases.
    struct Removal {
        fs::path folder;
        ~Removal() {
            std::error_code ignored;
            // Removal errors are ignored, so they never replace the load's result or its
            // exception.
            fs::remove_all(folder, ignored);
        }
    } removal{folder};
    return MLModel::load(compiled, configuration);
}

std::shared_ptr<MLModel> loadCompilingPackage(const fs::path& package, const MLModelConfiguration& configuration) {
    // If compileModel throws, no folder is known and nothing is removed.
    return loadRemovingCompiled(MLModel::compileModel(package), configuration);
}

std::shared_ptr<MLModel> loadBundleOrPackage(const fs::path& folder, std::string_view baseName,
                                             const MLModelConfiguration& configuration) {
    std::error_code error;
    const fs::path compiled = folder / (std::string(baseName) + ".mlmodelc");
    // An existing compiled bundle is loaded in place and never removed; an error from exists
    // counts as absent.
    if (fs::exists(compiled, error)) return MLModel::load(compiled, configuration);
    const fs::path package = folder / (std::string(baseName) + ".mlpackage");
    if (fs::exists(package, error)) return loadCompilingPackage(package, configuration);
    // Neither file exists, so the caller gets nullptr and reports the missing model itself.
    return nullptr;
}

}  // namespace sonvex
