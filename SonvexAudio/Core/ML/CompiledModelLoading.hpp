#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "Platform/ML/MLModelConfiguration.hpp"

namespace platform::ml {
class MLModel;
}  // namespace platform::ml

namespace sonvex {

// Loading a model that exists only as a source package: the package is
// compiled into a fresh temporary folder for this load alone, and that folder
// is removed once the model is in memory, also when the load fails, so no
// compiled copy piles up in the temporary directory from load to load. The
// configuration travels unchanged (compute units, function name); errors of
// the compiler and the loader pass through unchanged.

// Loads `compiled`, a bundle that MLModel::compileModel made, then removes the
// compiler's folder around it. Refuses (std::invalid_argument, nothing
// removed) a bundle whose folder is not a "korvane-mlcompile-" folder directly
// in the temporary directory, so a caller's own folder is never deleted.
std::shared_ptr<platform::ml::MLModel> loadRemovingCompiled(const std::filesystem::path& compiled,
                                                            const platform::ml::MLModelConfiguration& configuration);

// Compiles the package, then loads it as loadRemovingCompiled does.
std::shared_ptr<platform::ml::MLModel> loadCompilingPackage(const std::filesystem::path& package,
                                                            const platform::ml::MLModelConfiguration& configuration);

// "<baseName>.mlmodelc" in the folder loaded as it is; else
// "<baseName>.mlpackage" compiled and loaded; else nullptr, so the family
// raises its own not-found message.
std::shared_ptr<platform::ml::MLModel> loadBundleOrPackage(const std::filesystem::path& folder,
                                                           std::string_view baseName,
                                                           const platform::ml::MLModelConfiguration& configuration);

}  // namespace sonvex
