#pragma once

#include "Platform/ML/MLModelConfiguration.hpp"
#include "SonvexAudio/Core/Catalogue/ModelFileSet.hpp"
#include "SonvexAudio/Core/Catalogue/Repo.hpp"
#include "SonvexAudio/Hub/DownloadConfig.hpp"
#include "SonvexAudio/Hub/DownloadError.hpp"
#include "SonvexAudio/Hub/DownloadProgress.hpp"

#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace platform::ml {
class MLModel;
}

namespace sonvex {

class RepositoryDownloader;

// The model hub: every model family loads its models through it by naming a
// catalogue repository and a models root. The hub makes the repository's
// model folder complete (downloading what is missing unless offline mode is
// on), loads the models, and recovers once from a load that a fresh copy of
// the files could cure.
//
// Blocking operations take a std::stop_token; a stop request ends them with
// platform::CancellationError, which never deletes cached models.
namespace ModelHub {

using LoadedModels = std::map<std::string, std::shared_ptr<platform::ml::MLModel>, std::less<>>;

// Process-wide, off at start. With it on, no hub operation touches the
// network: a missing model is an error instead of a download. Safe to switch
// from any thread; each decision reads the value current at that moment.
bool offlineMode() noexcept;
void setOfflineMode(bool enabled) noexcept;

// The model folder of a repository under a models root.
std::filesystem::path modelFolder(Repo repo, const std::filesystem::path& directory);
// The revision a repository's folder must hold: the catalogue's, or the
// registry's override of it.
std::string expectedRevision(Repo repo);

// Whether the entry `name` of the model folder must be fetched: a compiled
// model (".mlmodelc") that fails validation or holds a partial download, or
// any other name with nothing at its place. Never throws.
bool isModelMissingOrIncomplete(std::string_view name, const std::filesystem::path& folder);

// Removes each named entry with its partial and validator files; logs each
// outcome and goes on after a failure. Never throws.
void deleteCorruptedCacheEntries(const std::vector<std::string>& names, const std::filesystem::path& folder);

// Makes the model folder hold `requiredFiles`. Nothing missing: returns.
// Missing with offline mode on: DownloadError::modelMissing. Otherwise the
// repository download runs and its failure is thrown.
void ensureModelsAvailable(Repo repo, const std::filesystem::path& directory, const ModelFileSet& requiredFiles,
                           const std::optional<std::string>& variant = std::nullopt, const DownloadConfig& config = {},
                           const ProgressHandler& progressHandler = {}, std::stop_token stopToken = {});

// One attempt: create the models root, ensure the family's required set and
// `modelNames`, then validate and load each named compiled model in order.
LoadedModels loadModelsAttempt(Repo repo, const std::vector<std::string>& modelNames,
                               const std::filesystem::path& directory, platform::ml::MLComputeUnits computeUnits,
                               const std::optional<std::string>& variant = std::nullopt,
                               const DownloadConfig& config = {}, const ProgressHandler& progressHandler = {},
                               std::stop_token stopToken = {});

// loadModelsAttempt() with recovery: after a failure that a fresh copy could
// cure, the named entries are deleted and one more attempt is made; a second
// failure is diagnosed against the published sizes and thrown.
LoadedModels loadModels(Repo repo, const std::vector<std::string>& modelNames, const std::filesystem::path& directory,
                        platform::ml::MLComputeUnits computeUnits,
                        const std::optional<std::string>& variant = std::nullopt, const DownloadConfig& config = {},
                        const ProgressHandler& progressHandler = {}, std::stop_token stopToken = {});

// Compares the model folder with the repository's published sizes after a
// second failed load and logs what it finds. Never throws; does nothing in
// offline mode.
void diagnoseLoadFailure(Repo repo, const std::filesystem::path& directory, const ModelFileSet& requiredFiles,
                         std::stop_token stopToken = {});

// The repository download (see RepositoryDownloader::downloadRepo). With
// offline mode on it throws DownloadError::networkDisabled and does nothing.
void download(Repo repo, const std::filesystem::path& to, const std::optional<std::string>& variant = std::nullopt,
              const ModelFileSet& additionalModelNames = {}, const DownloadConfig& config = {},
              const ProgressHandler& progressHandler = {}, std::stop_token stopToken = {});

// The network client the hub uses: the HTTP one (HttpRepositoryDownloader)
// until another is installed. Installing nullptr installs one under which
// every download fails as if the machine were offline. Returns the one
// installed before.
std::shared_ptr<RepositoryDownloader> repositoryDownloader();
std::shared_ptr<RepositoryDownloader> setRepositoryDownloader(std::shared_ptr<RepositoryDownloader> downloader);

namespace detail {
// Steps of loadWithRecovery that do not depend on the result type.
void beginLoad();
// After the first failed load: throws the error again when the cache must
// be kept (offline mode, cancellation, transient error, or a family error
// that preserves the cache); otherwise deletes the model folder and returns.
void recoverFromFirstFailure(Repo repo, const std::filesystem::path& directory, const std::exception_ptr& error);
// After the second failed load: diagnoses unless it was a cancellation, then
// throws the error.
[[noreturn]] void failAfterSecondFailure(Repo repo, const std::filesystem::path& directory,
                                         const ModelFileSet& requiredFiles, const std::exception_ptr& error,
                                         std::stop_token stopToken);
}  // namespace detail

// Ensures `requiredFiles`, then calls `load` (which loads whatever the family
// needs from the model folder and returns its models record). After a load
// failure that a fresh copy could cure, the whole model folder is deleted,
// the files are ensured again and `load` is called once more; a second
// failure is diagnosed and thrown. Errors are never wrapped.
template <typename Load>
auto loadWithRecovery(Repo repo, const std::filesystem::path& directory, const ModelFileSet& requiredFiles,
                      const std::optional<std::string>& variant, const DownloadConfig& config,
                      const ProgressHandler& progressHandler, Load&& load, std::stop_token stopToken = {})
    -> std::invoke_result_t<Load&> {
    detail::beginLoad();
    ensureModelsAvailable(repo, directory, requiredFiles, variant, config, progressHandler, stopToken);
    std::exception_ptr firstError;
    try {
        return load();
    } catch (...) {
        firstError = std::current_exception();
    }
    detail::recoverFromFirstFailure(repo, directory, firstError);
    firstError = nullptr;
    ensureModelsAvailable(repo, directory, requiredFiles, variant, config, progressHandler, stopToken);
    std::exception_ptr secondError;
    try {
        return load();
    } catch (...) {
        secondError = std::current_exception();
    }
    detail::failAfterSecondFailure(repo, directory, requiredFiles, secondError, stopToken);
}

}  // namespace ModelHub
}  // namespace sonvex
