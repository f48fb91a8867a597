#pragma once

#include "SonvexAudio/Core/Catalogue/ModelFileSet.hpp"
#include "SonvexAudio/Core/Catalogue/Repo.hpp"
#include "SonvexAudio/Hub/DownloadConfig.hpp"
#include "SonvexAudio/Hub/DownloadProgress.hpp"
#include "SonvexAudio/Hub/ListingFilters.hpp"
#include "SonvexAudio/Hub/RemoteFile.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace sonvex {

// What the model hub asks of the network: list a repository and bring a
// model folder up to date. The hub checks offline mode before it calls
// either, so an implementation is only reached while the network may be
// used; it still must obey a stop request.
class RepositoryDownloader {
public:
    virtual ~RepositoryDownloader() = default;

    // The repository download: makes `modelsRoot`/folderName(repo) hold, at
    // the expected revision, every entry of
    // ModelNames::requiredModels(repo, variant) and of
    // `additionalModelNames`. Throws DownloadError::modelNotFound when a
    // wanted entry is still absent at the end, or the failure of the step
    // that failed.
    virtual void downloadRepo(Repo repo, const std::filesystem::path& modelsRoot,
                              const std::optional<std::string>& variant, const ModelFileSet& additionalModelNames,
                              const DownloadConfig& config, const ProgressHandler& progressHandler,
                              std::stop_token stopToken) = 0;

    // The files of `repo` (a repository path, before the registry's mapping)
    // at `revision` below `subPath` ("" for the root) that the filter keeps,
    // walking into the directories it keeps, in the order met.
    virtual std::vector<RemoteFile> listTree(const std::string& repo, const std::string& revision,
                                             const std::string& subPath,
                                             const DownloadUtils::ListingFilter& shouldInclude,
                                             std::stop_token stopToken) = 0;
};

// Stands in while no network client is installed: every call fails as if the
// machine were offline (DownloadError::downloadFailed over the network
// client's "not connected to the Internet" error).
class UnavailableRepositoryDownloader final : public RepositoryDownloader {
public:
    void downloadRepo(Repo repo, const std::filesystem::path& modelsRoot, const std::optional<std::string>& variant,
                      const ModelFileSet& additionalModelNames, const DownloadConfig& config,
                      const ProgressHandler& progressHandler, std::stop_token stopToken) override;
    std::vector<RemoteFile> listTree(const std::string& repo, const std::string& revision, const std::string& subPath,
                                     const DownloadUtils::ListingFilter& shouldInclude,
                                     std::stop_token stopToken) override;
};

}  // namespace sonvex
