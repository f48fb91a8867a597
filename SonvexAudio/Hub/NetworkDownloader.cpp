/*
 * Fetches a repository's model files over HTTP into the local cache. downloadRepo lists the remote
 * tree for the wanted entries (the family set plus extra names) and widens that listing with files
 * already in an unmarked cache so they can be adopted. It then writes the revision marker, keeps
 * only the wanted paths, and checks that every target lies inside the folder. Files are fetched
 * one at a time with retries and resumable partial files, skipping those whose size already
 * matches. downloadSubdirectory follows the same listing and adoption steps for one subdirectory
 * but fetches with a pool of workers sharing a stop source; DownloadSession chooses a private or
 * the shared HTTP session.
 */
#include "SonvexAudio/Hub/NetworkDownloader.hpp"

#include "Platform/System/Folders.hpp"
#include "Platform/System/PlatformError.hpp"
#include "SonvexAudio/Core/Catalogue/ModelNames.hpp"
#include "SonvexAudio/Core/Catalogue/ModelRegistry.hpp"
#include "SonvexAudio/Core/Catalogue/URLReference.hpp"
#include "SonvexAudio/Core/Logging/AppLogger.hpp"
#include "SonvexAudio/Hub/ConcurrentProgress.hpp"
#include "SonvexAudio/Hub/DownloadError.hpp"
#include "SonvexAudio/Hub/DownloadRetry.hpp"
#include "SonvexAudio/Hub/ModelCacheStore.hpp"
#include "SonvexAudio/Hub/ModelHub.hpp"
#include "SonvexAudio/Hub/RepositoryPath.hpp"
#include "SonvexAudio/Hub/StreamingDownload.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

namespace sonvex {

namespace fs = std::filesystem;

namespace {

// Text after the last slash: "a/b/c" gives "c"; a path without a slash is returned whole.
std::string lastPathComponent(std::string_view path) {
    const auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// A repository path with every byte outside the URL path set percent-encoded.
std::string percentEncodedPath(std::string_view path) {
    // Unreserved characters, sub-delimiters, ':' '@' and '/' pass through, so path separators
    // survive; every other byte becomes %XX, e.g. "a b.json" gives "a%20b.json", and each byte of
    // a multi-byte character is escaped separately.
    static constexpr std::string_view allowed =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~!$&'()*+,;=:@/";
    std::string result;
    for (const char c : path) {
        if (allowed.find(c) != std::string_view::npos) {
            result += c;
        } else {
            // Room for '%', two uppercase hex digits and the terminator.
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", static_cast<unsigned char>(c));
            result += escaped;
        }
    }
    return result;
}

HttpRequest fileRequest(Repo repo, const std::string& revision, const std::string& path, double timeout) {
    // The URL has the form base/effectiveRepo/resolve/revision/encodedPath; only the file path is
    // percent-encoded.
    const std::string text = ModelRegistry::baseURL() + "/" + ModelRegistry::effectiveRepo(remotePath(repo)) +
                             "/resolve/" + revision + "/" + percentEncodedPath(path);
    // The parse only rejects text without a scheme; the request carries the original text.
    const auto reference = URLReference::parse(text);
    if (!reference || !reference->scheme()) throw ModelRegistryError::invalidURL(text);
    HttpRequest request;
    request.url = text;
    request.timeout = timeout;
    // The access token goes out as a bearer token on every file request.
    request.bearerToken = DownloadUtils::accessToken();
    return request;
}

// The network session of one download: its own when a configuration was
// given, else the shared one.
struct DownloadSession {
    // Set only when a configuration was given; `session` then points at it, otherwise at the
    // shared session.
    std::unique_ptr<HttpSession> own;
    HttpSession* session;

    explicit DownloadSession(const std::optional<SessionConfiguration>& configuration)
        : own(configuration ? std::make_unique<HttpSession>(*configuration) : nullptr),
          session(own ? own.get() : &ModelHub::session()) {}
    // Only a private session is invalidated; the shared session outlives every download.
    ~DownloadSession() {
        if (own) own->invalidate();
    }
};

// The old target is removed first because rename cannot replace a non-empty directory; removal
// errors are ignored, while a failed rename throws.
void moveIntoPlace(const fs::path& finished, const fs::path& target) {
    std::error_code ignored;
    fs::remove_all(target, ignored);
    fs::rename(finished, target);
}

}  // namespace

namespace DownloadUtils {

std::vector<RemoteFile> listingForAdoption(const std::vector<RemoteFile>& files, const fs::path& folder,
                                           const std::string& revision, const std::optional<std::string>& subPath,
                                           const PageFetcher& fetchPage, const std::string& repo,
                                           bool includeRootFiles) {
    // With no unmarked cache contents the listing is returned unchanged and nothing more is
    // fetched.
    const auto inventory = unmarkedCacheContents(folder, revision);
    if (!inventory) return files;
    std::vector<RemoteFile> extra =
        listTree(repo, revision, subPath.value_or(""),
                 cachedEntryFilter(subPath, inventory->compiledModels, inventory->files), fetchPage);
    // Root lookup applies only to sub-path repositories: top-level cached files that neither
    // listing covers are searched for at the repository root.
    if (includeRootFiles && subPath) {
        std::set<std::string, std::less<>> top;
        for (const std::string& file : inventory->files) {
            // A file name without '/' is a top-level entry of the cached folder.
            if (file.find('/') == std::string::npos) top.insert(file);
        }
        for (const std::vector<RemoteFile>* list : {&files, static_cast<const std::vector<RemoteFile>*>(&extra)}) {
            // Names that either listing already maps to through the sub path are dropped, so only
            // unexplained root files are looked up.
            for (const RemoteFile& file : *list) top.erase(relativeToSubPath(file.path, subPath));
        }
        if (!top.empty()) {
            // Captures `top` by reference, which is valid because listTree calls the filter before
            // returning.
            const ListingFilter rootFiles = [&top](std::string_view path, bool isDirectory) {
                return !isDirectory && isSafeRelativePath(path) && top.count(path) != 0;
            };
            auto more = listTree(repo, revision, "", rootFiles, fetchPage);
            extra.insert(extra.end(), more.begin(), more.end());
        }
    }
    // Result order: the original files first, then extra entries whose path is not yet present, so
    // duplicates keep their first occurrence.
    std::vector<RemoteFile> result = files;
    std::set<std::string> paths;
    for (const RemoteFile& file : result) paths.insert(file.path);
    for (RemoteFile& file : extra) {
        if (paths.insert(file.path).second) result.push_back(std::move(file));
    }
    return result;
}

void downloadRepo(Repo repo, const fs::path& modelsRoot, const std::optional<std::string>& variant,
                  const ModelFileSet& additionalModelNames, const DownloadConfig& config,
                  const ProgressHandler& progressHandler,
                  const std::optional<SessionConfiguration>& sessionConfiguration, std::stop_token stopToken) {
    const std::string folderLabel = folderName(repo);
    // Checked here as well because downloadRepo can be called without going through
    // ModelHub::download.
    if (ModelHub::offlineMode()) throw DownloadError::networkDisabled("download(" + folderLabel + ")");
    logger().info("Downloading " + folderLabel + " from HuggingFace...");
    // The session lives until the function returns; its destructor invalidates a private session
    // even when an exception leaves.
    DownloadSession session(sessionConfiguration);
    const PageFetcher fetchPage = treePageFetcher(*session.session, stopToken);

    const fs::path folder = joined(modelsRoot, folderLabel);
    const std::string revision = ModelRegistry::effectiveRevision(remotePath(repo), sonvex::revision(repo));
    ModelFileSet wanted = ModelNames::requiredModels(repo, variant);
    wanted.insert(additionalModelNames.begin(), additionalModelNames.end());
    const std::optional<std::string> sub = subPath(repo);
    std::vector<std::string> prefixes;
    // Each wanted entry becomes a directory prefix: sub "q8" and name "A.mlmodelc" give
    // "q8/A.mlmodelc/".
    for (const std::string& name : wanted) prefixes.push_back((sub ? *sub + "/" + name : name) + "/");
    // Loose files are included in the listing filter for every repository except Repo::kokoro.
    const bool looseFiles = repo != Repo::kokoro;

    if (progressHandler) progressHandler({0, DownloadPhase::listing()});
    std::vector<RemoteFile> files = listTree(remotePath(repo), revision, sub.value_or(""),
                                             requiredEntryFilter(sub, prefixes, looseFiles), fetchPage);

    // For sub-path repositories, wanted names that are not model bundles and that no listed file
    // ends with are looked up by name at the root; e.g. "vocab.json" missing under the sub path is
    // fetched from the root.
    if (sub) {
        std::set<std::string, std::less<>> listedNames;
        for (const RemoteFile& file : files) listedNames.insert(lastPathComponent(file.path));
        std::set<std::string, std::less<>> names;
        for (const std::string& name : wanted) {
            if (name.ends_with(".mlmodelc") || name.ends_with(".mlpackage")) continue;
            if (listedNames.count(lastPathComponent(name)) == 0) names.insert(name);
        }
        if (!names.empty()) {
            auto root = listTree(remotePath(repo), revision, "", fileNameFilter(names), fetchPage);
            files.insert(files.end(), root.begin(), root.end());
        }
    }

    // Recorded before the listing is widened: the extra cached entries serve only
    // adoptUnmarkedCache and are dropped again below.
    std::set<std::string> wantedPaths;
    for (const RemoteFile& file : files) wantedPaths.insert(file.path);
    files = listingForAdoption(files, folder, revision, sub, fetchPage, remotePath(repo), true);
    // Adoption runs before prepareRevisionDirectory, since it needs the widened listing and the
    // folder as it was before the marker step.
    adoptUnmarkedCache(folder, revision, files, sub);
    prepareRevisionDirectory(folder, revision);
    std::erase_if(files, [&](const RemoteFile& file) { return wantedPaths.count(file.path) == 0; });

    // Every target is checked before anything is fetched, so a listing with
    // one bad path changes nothing on disk.
    std::vector<fs::path> targets;
    for (const RemoteFile& file : files) {
        targets.push_back(requireContainedPath(folder, relativeToSubPath(file.path, sub)));
    }

    const int count = static_cast<int>(files.size());
    logger().info("Found " + std::to_string(count) + " files to download");
    std::int64_t totalBytes = 0;
    // Unknown or negative sizes add nothing to the byte total.
    for (const RemoteFile& file : files) totalBytes += std::max<std::int64_t>(0, file.size);

    std::int64_t completedBytes = 0;
    for (int i = 0; i < count; ++i) {
        const RemoteFile& file = files[static_cast<std::size_t>(i)];
        const fs::path& target = targets[static_cast<std::size_t>(i)];
        FileProgress onProgress;
        if (progressHandler) {
            // Captures completedBytes by reference, so in-flight reports include files already
            // finished; the 0.5 scale leaves the upper half of progress to loading.
            onProgress = [&, i](std::int64_t bytes, std::int64_t) {
                reportFileProgress(bytes, progressHandler, 0.5, completedBytes, totalBytes, i, count);
            };
        }
        std::error_code error;
        // symlink_status counts a link itself as existing, without following it.
        if (fs::exists(fs::symlink_status(target, error))) {
            const auto onDisk = fileSize(target);
            // A file is kept when its published size is unknown (below 1), its local size cannot
            // be read, or both match; published 1000 against 600 on disk triggers a re-download.
            if (file.size < 1 || !onDisk || *onDisk == file.size) {
                completedBytes += std::max<std::int64_t>(0, file.size);
                continue;
            }
            logger().warning("Re-downloading " + file.path + ": " + std::to_string(*onDisk) + " bytes on disk, " +
                             std::to_string(file.size) + " published");
            fs::remove_all(target);
        }
        removeFilesBlockingDirectory(target.parent_path(), folder);
        // Empty files are created locally with no request.
        if (file.size == 0) {
            std::ofstream(target, std::ios::binary);
            continue;
        }
        const HttpRequest request = fileRequest(repo, revision, file.path, config.timeout);
        const fs::path partial = target.string() + std::string(partialSuffix);
        const fs::path etag = target.string() + std::string(validatorSuffix);
        // The partial and validator files let each retry attempt resume from the bytes already
        // received.
        const fs::path finished = withRetry(
            file.path, 4, 1.0, logger(),
            [&](int attempt) {
                return resumableDownload(request, partial, etag, file.size, file.path, attempt, config,
                                         sessionConfiguration, onProgress, stopToken, file.contentID);
            },
            stopToken);
        moveIntoPlace(finished, target);
        completedBytes += std::max<std::int64_t>(0, file.size);
        const int done = i + 1;
        // Logs every tenth file and the last one.
        if (done % 10 == 0 || done == count) {
            logger().info("Downloaded " + std::to_string(done) + "/" + std::to_string(count) + " files");
        }
        if (progressHandler) {
            // Uses bytes when the total is known, else the file count, capped at 1: 500 of 2000
            // bytes gives 0.25, reported as 0.125.
            const double fraction =
                count == 0
                    ? 1.0
                    : std::min(totalBytes < 1 ? static_cast<double>(done) / count
                                              : static_cast<double>(completedBytes) / static_cast<double>(totalBytes),
                               1.0);
            progressHandler({0.5 * fraction, DownloadPhase::downloading(done, count)});
        }
    }

    // A final check of every wanted entry on disk; the first absent one is thrown as
    // modelNotFound.
    std::vector<std::string> missing;
    for (const std::string& name : wanted) {
        if (isEntryAbsent(name, folder)) missing.push_back(name);
    }
    if (!missing.empty()) throw DownloadError::modelNotFound(missing.front());
    logger().info("Downloaded all required models for " + folderLabel);
}

}  // namespace DownloadUtils

void HttpRepositoryDownloader::downloadRepo(Repo repo, const fs::path& modelsRoot,
                                            const std::optional<std::string>& variant,
                                            const ModelFileSet& additionalModelNames, const DownloadConfig& config,
                                            const ProgressHandler& progressHandler, std::stop_token stopToken) {
    // No session configuration, so the download uses the shared session.
    DownloadUtils::downloadRepo(repo, modelsRoot, variant, additionalModelNames, config, progressHandler, std::nullopt,
                                std::move(stopToken));
}

std::vector<RemoteFile> HttpRepositoryDownloader::listTree(const std::string& repo, const std::string& revision,
                                                           const std::string& subPath,
                                                           const DownloadUtils::ListingFilter& shouldInclude,
                                                           std::stop_token stopToken) {
    // Listing outside a download always uses the shared session.
    return DownloadUtils::listTree(repo, revision, subPath, shouldInclude,
                                   DownloadUtils::treePageFetcher(ModelHub::session(), std::move(stopToken)));
}

namespace ModelHub {

void downloadSubdirectory(Repo repo, const std::string& subdirectory, const fs::path& to, const DownloadConfig& config,
                          const ProgressHandler& progressHandler,
                          const std::function<bool(std::string_view)>& shouldSkip,
                          const std::optional<SessionConfiguration>& sessionConfiguration, std::stop_token stopToken) {
    using namespace DownloadUtils;
    const std::string operation = "download(" + folderName(repo) + "/" + subdirectory + ")";
    // The offline check comes before a session is created or any listing runs.
    if (offlineMode()) throw DownloadError::networkDisabled(operation);
    DownloadSession session(sessionConfiguration);
    if (progressHandler) progressHandler({0, DownloadPhase::listing()});
    const std::string revision = ModelRegistry::effectiveRevision(remotePath(repo), sonvex::revision(repo));
    const fs::path target = joined(to, subdirectory);
    const PageFetcher fetchPage = treePageFetcher(*session.session, stopToken);

    // Only entries under "<subdirectory>/" are the folder's: anything else a
    // listing names would land beside the target folder.
    const ListingFilter filter = [&shouldSkip, &subdirectory](std::string_view path, bool) {
        // Accepts only safe paths strictly inside the subdirectory; an empty shouldSkip skips
        // nothing.
        return isSafeRelativePath(path) && isStrictlyInside(path, subdirectory) && !(shouldSkip && shouldSkip(path));
    };
    std::vector<RemoteFile> listed = listTree(remotePath(repo), revision, subdirectory, filter, fetchPage);
    std::set<std::string> listedPaths;
    for (const RemoteFile& file : listed) listedPaths.insert(file.path);
    std::vector<RemoteFile> files =
        listingForAdoption(listed, target, revision, subdirectory, fetchPage, remotePath(repo), false);
    adoptUnmarkedCache(target, revision, files, subdirectory);
    prepareRevisionDirectory(target, revision);
    std::erase_if(files, [&](const RemoteFile& file) { return listedPaths.count(file.path) == 0; });
    std::vector<fs::path> locals;
    // requireListedPath runs for every file before any worker starts, so a bad path throws before
    // anything is fetched.
    for (const RemoteFile& file : files) locals.push_back(requireListedPath(target, file.path, subdirectory));

    const int count = static_cast<int>(files.size());
    logger().info("Found " + std::to_string(count) + " files in " + subdirectory);
    std::int64_t totalBytes = 0;
    for (const RemoteFile& file : files) totalBytes += std::max<std::int64_t>(0, file.size);
    // With no files, progress reports 1.0 at once.
    if (progressHandler) progressHandler({count == 0 ? 1.0 : 0.0, DownloadPhase::downloading(0, count)});
    ConcurrentProgress progress({progressHandler, 1.0}, totalBytes, count);

    std::atomic<int> finishedCount{0};
    std::mutex lock;
    std::condition_variable changed;
    std::exception_ptr firstError;
    // The group source stops every worker: the relay forwards the caller's stop, and a worker
    // failure stops the group too.
    std::stop_source group;
    std::stop_callback relay(stopToken, [&group] { group.request_stop(); });

    const auto fetchOne = [&](int index) {
        const RemoteFile& file = files[static_cast<std::size_t>(index)];
        const fs::path& local = locals[static_cast<std::size_t>(index)];
        bool downloaded = false;
        std::error_code error;
        // Any existing entry is skipped with no size comparison, unlike downloadRepo.
        if (!fs::exists(fs::symlink_status(local, error))) {
            fs::create_directories(local.parent_path());
            if (file.size == 0) {
                std::ofstream(local, std::ios::binary);
            } else {
                const HttpRequest request = fileRequest(repo, revision, file.path, config.timeout);
                FileProgress onProgress;
                if (file.size > 0 && progressHandler) {
                    onProgress = [&progress, index](std::int64_t bytes, std::int64_t) {
                        progress.recordInFlight(bytes, index);
                    };
                }
                const fs::path partial = local.string() + std::string(partialSuffix);
                const fs::path etag = local.string() + std::string(validatorSuffix);
                const std::stop_token token = group.get_token();
                const fs::path finished = withRetry(
                    file.path, 4, 1.0, logger(),
                    [&](int attempt) {
                        return resumableDownload(request, partial, etag, file.size, file.path, attempt, config,
                                                 sessionConfiguration, onProgress, token, file.contentID);
                    },
                    token);
                moveIntoPlace(finished, local);
                downloaded = true;
            }
        }
        // Skipped and empty files are still recorded as finished, so the progress totals reach
        // completion.
        progress.recordFinished(index, file.size);
        // The atomic increment gives each finished file a distinct count, so the fifth-file and
        // last-file logs fire once.
        const int finished = ++finishedCount;
        if (downloaded && (finished % 5 == 0 || finished == count)) {
            logger().info("Downloaded " + std::to_string(finished) + "/" + std::to_string(count) + " " + subdirectory +
                          " files");
        }
    };

    // A pool of at most maxConcurrentFiles workers taking files in list order.
    const int workers = std::min(std::max(1, config.maxConcurrentFiles), std::max(1, count));
    // Each index is handed out exactly once across workers, in list order.
    std::atomic<int> nextIndex{0};
    std::vector<std::jthread> threads;
    for (int w = 0; w < workers && count > 0; ++w) {
        threads.emplace_back([&] {
            for (;;) {
                // After a stop, workers take no further files; downloads already running see the
                // group token.
                if (group.stop_requested()) return;
                const int index = nextIndex++;
                if (index >= count) return;
                try {
                    fetchOne(index);
                } catch (...) {
                    std::lock_guard guard(lock);
                    // Only the first error is kept; later failures are dropped once the group is
                    // stopped.
                    if (!firstError) firstError = std::current_exception();
                    group.request_stop();
                    return;
                }
            }
        });
    }
    // Clearing the jthreads joins them all, so every captured local stays valid until every worker
    // has ended.
    threads.clear();
    if (firstError) std::rethrow_exception(firstError);
    // A caller stop with no worker error ends as CancellationError rather than a silent return.
    if (stopToken.stop_requested()) throw platform::CancellationError();
    logger().info("Downloaded " + subdirectory + " from " + folderName(repo));
}

void clearCache(Repo repo, const fs::path& directory) {
    std::error_code ignored;
    // Removes the repository folder and everything in it, ignoring errors.
    fs::remove_all(DownloadUtils::joined(directory, folderName(repo)), ignored);
}

void clearAllCaches() {
    std::error_code ignored;
    // Each location sits in its own try, so a failure at one still lets the other be cleared; an
    // empty support path is skipped.
    try {
        const fs::path support = platform::applicationSupportDirectory();
        if (!support.empty()) fs::remove_all(support / "SonvexAudio" / "Models", ignored);
    } catch (...) {}
    try {
        fs::remove_all(platform::homeDirectory() / ".cache" / "sonvexaudio", ignored);
    } catch (...) {}
    DownloadUtils::logger().info("All model caches cleared");
}

}  // namespace ModelHub
}  // namespace sonvex
