#pragma once

#include "SonvexAudio/Core/Catalogue/ModelFileSet.hpp"
#include "SonvexAudio/Core/Catalogue/Repo.hpp"
#include "SonvexAudio/Hub/RepositoryDownloader.hpp"
#include "Tests/Support/Log/LogCapture.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace sonvex::testing {

// Writes a tiny compiled model at `bundle` (a ".mlmodelc" path): input "x"
// of shape [1, 4], output "y" = x times a stored 4x4 matrix plus `offset`,
// so it has a weight file that its program names.
void writeTinyCompiledModel(const std::filesystem::path& bundle, float offset = 1.0f);

// How makeModelFolder() marks the folder.
enum class MarkerPolicy {
    expected,  // the marker the repository's expected revision calls for (none for "main")
    none,      // no marker
};

// Fills the model folder of `repo` under `modelsRoot` with every name of the
// family's required set for `variant` and of `extra`: tiny compiled models
// for ".mlmodelc" names, folders for ".mlpackage", "{}" for ".json", a few
// bytes for anything else. Returns the model folder.
std::filesystem::path makeModelFolder(const std::filesystem::path& modelsRoot, Repo repo,
                                      const std::optional<std::string>& variant = std::nullopt,
                                      const ModelFileSet& extra = {}, MarkerPolicy marker = MarkerPolicy::expected);

// Writes `bytes` to `path`, creating its folders.
void writeFile(const std::filesystem::path& path, std::string_view bytes);
std::string readFile(const std::filesystem::path& path);

// A repository downloader driven by the test: records every call and runs
// the test's handlers (a download without a handler does nothing, a listing
// without one returns nothing). Installed for the lifetime of a
// ScopedRepositoryDownloader.
class ScriptedRepositoryDownloader final : public RepositoryDownloader {
public:
    struct DownloadCall {
        Repo repo;
        std::filesystem::path modelsRoot;
        std::optional<std::string> variant;
        ModelFileSet additionalModelNames;
    };
    struct ListCall {
        std::string repo, revision, subPath;
    };

    std::function<void(const DownloadCall&)> onDownload;
    std::function<std::vector<RemoteFile>(const ListCall&, const DownloadUtils::ListingFilter&)> onList;

    void downloadRepo(Repo repo, const std::filesystem::path& modelsRoot, const std::optional<std::string>& variant,
                      const ModelFileSet& additionalModelNames, const DownloadConfig& config,
                      const ProgressHandler& progressHandler, std::stop_token stopToken) override;
    std::vector<RemoteFile> listTree(const std::string& repo, const std::string& revision, const std::string& subPath,
                                     const DownloadUtils::ListingFilter& shouldInclude,
                                     std::stop_token stopToken) override;

    std::vector<DownloadCall> downloads() const;
    std::vector<ListCall> listings() const;

private:
    mutable std::mutex lock_;
    std::vector<DownloadCall> downloads_;
    std::vector<ListCall> listings_;
};

class ScopedRepositoryDownloader {
public:
    ScopedRepositoryDownloader();
    ~ScopedRepositoryDownloader();
    ScopedRepositoryDownloader(const ScopedRepositoryDownloader&) = delete;
    ScopedRepositoryDownloader& operator=(const ScopedRepositoryDownloader&) = delete;
    ScriptedRepositoryDownloader& operator*() const { return *downloader_; }
    ScriptedRepositoryDownloader* operator->() const { return downloader_.get(); }

private:
    std::shared_ptr<ScriptedRepositoryDownloader> downloader_;
    std::shared_ptr<RepositoryDownloader> previous_;
};

// Sets offline mode and restores the previous value.
class ScopedOfflineMode {
public:
    explicit ScopedOfflineMode(bool enabled);
    ~ScopedOfflineMode();
    ScopedOfflineMode(const ScopedOfflineMode&) = delete;
    ScopedOfflineMode& operator=(const ScopedOfflineMode&) = delete;

private:
    bool previous_;
};

}  // namespace sonvex::testing
