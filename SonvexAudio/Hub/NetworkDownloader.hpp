#pragma once

#include "SonvexAudio/Hub/HttpClient.hpp"
#include "SonvexAudio/Hub/RepositoryClient.hpp"
#include "SonvexAudio/Hub/RepositoryDownloader.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace sonvex {

// The hub's network client: listings and downloads over HTTP.
class HttpRepositoryDownloader final : public RepositoryDownloader {
public:
    void downloadRepo(Repo repo, const std::filesystem::path& modelsRoot, const std::optional<std::string>& variant,
                      const ModelFileSet& additionalModelNames, const DownloadConfig& config,
                      const ProgressHandler& progressHandler, std::stop_token stopToken) override;
    std::vector<RemoteFile> listTree(const std::string& repo, const std::string& revision, const std::string& subPath,
                                     const DownloadUtils::ListingFilter& shouldInclude,
                                     std::stop_token stopToken) override;
};

namespace DownloadUtils {

// The repository download: lists what the family needs, reconciles the
// folder with the revision, then fetches the files one at a time (resumed,
// retried), keeping those already present with their published size. With
// a session configuration a session of its own serves the download.
void downloadRepo(Repo repo, const std::filesystem::path& modelsRoot, const std::optional<std::string>& variant,
                  const ModelFileSet& additionalModelNames, const DownloadConfig& config,
                  const ProgressHandler& progressHandler,
                  const std::optional<SessionConfiguration>& sessionConfiguration, std::stop_token stopToken = {});

// `files` followed by the remote entries that match what an unmarked folder
// already holds (so that adoption can verify them); unchanged when the
// folder needs no adoption.
std::vector<RemoteFile> listingForAdoption(const std::vector<RemoteFile>& files, const std::filesystem::path& folder,
                                           const std::string& revision, const std::optional<std::string>& subPath,
                                           const PageFetcher& fetchPage, const std::string& repo,
                                           bool includeRootFiles);

}  // namespace DownloadUtils

namespace ModelHub {

// Fetches one folder of a repository into `to`/<subdirectory> (paths below
// `to` mirror the repository), up to config.maxConcurrentFiles files at
// once. Files already present are kept unchecked. `shouldSkip` (optional)
// leaves out entries by repository path; a skipped directory is not walked.
void downloadSubdirectory(Repo repo, const std::string& subdirectory, const std::filesystem::path& to,
                          const DownloadConfig& config = {}, const ProgressHandler& progressHandler = {},
                          const std::function<bool(std::string_view)>& shouldSkip = {},
                          const std::optional<SessionConfiguration>& sessionConfiguration = std::nullopt,
                          std::stop_token stopToken = {});

// Deletes `directory`/folderName(repo); never fails.
void clearCache(Repo repo, const std::filesystem::path& directory);
// Deletes every cached model of the current user; never fails.
void clearAllCaches();

}  // namespace ModelHub
}  // namespace sonvex
