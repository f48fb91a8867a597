/*
 * Keeps a repository's local model folder complete and loads compiled models from it, with one
 * cleanup-and-retry round after a failed load. ensureAvailable checks the folder's revision marker
 * and each examined entry, then hands anything missing to download(), which goes through the
 * process-wide RepositoryDownloader guarded by downloaderLock. loadModels runs loadModelsAttempt
 * and lets keepCacheOrReturn decide whether the failure may touch the cache. If it may, loadModels
 * deletes only the named entries, tries once more, and passes a second error to
 * failAfterSecondFailure for a size diagnosis. The offline flag is read at each decision point, so
 * switching it mid-operation affects only later checks.
 */
#include "SonvexAudio/Hub/ModelHub.hpp"

#include "Platform/ML/MLModel.hpp"
#include "Platform/System/Clock.hpp"
#include "Platform/System/PlatformError.hpp"
#include "SonvexAudio/Core/Catalogue/ModelNames.hpp"
#include "SonvexAudio/Core/Catalogue/ModelRegistry.hpp"
#include "SonvexAudio/Core/Logging/AppLogger.hpp"
#include "SonvexAudio/Core/ML/MLModelConfigurationUtils.hpp"
#include "SonvexAudio/Core/System/SystemInfo.hpp"
#include "SonvexAudio/Hub/ListingFilters.hpp"
#include "SonvexAudio/Hub/ModelCacheStore.hpp"
#include "SonvexAudio/Hub/NetworkDownloader.hpp"
#include "SonvexAudio/Hub/RepositoryDownloader.hpp"
#include "SonvexAudio/Hub/RepositoryPath.hpp"
#include "SonvexAudio/Hub/RetryPolicy.hpp"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace sonvex::ModelHub {

namespace fs = std::filesystem;

namespace {

// Read and written from any thread; being atomic, setOfflineMode needs no lock.
std::atomic<bool> offlineModeFlag{false};

// Both repositoryDownloader() and setRepositoryDownloader() take this lock, so a reader never sees
// a swap half done.
std::mutex downloaderLock;
// The function-local static builds the HTTP downloader on the first call rather than during static
// initialisation; callers must hold downloaderLock when touching it.
std::shared_ptr<RepositoryDownloader>& installedDownloader() {
    static std::shared_ptr<RepositoryDownloader> downloader = std::make_shared<HttpRepositoryDownloader>();
    return downloader;
}

// Hub messages share the download utilities' logger, so both files log to one place.
const AppLogger& hubLogger() { return DownloadUtils::logger(); }

// A list of names as the logs show it: ["a", "b"].
std::string bracketedList(const std::vector<std::string>& names) {
    // Quotes each name and escapes quote, backslash and newline-like characters, so {a"b, c}
    // becomes ["a\"b", "c"]; an empty vector gives [].
    std::string text = "[";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) text += ", ";
        text += '"';
        for (char c : names[i]) {
            switch (c) {
                case '"':
                    text += "\\\"";
                    break;
                case '\\':
                    text += "\\\\";
                    break;
                case '\n':
                    text += "\\n";
                    break;
                case '\r':
                    text += "\\r";
                    break;
                case '\t':
                    text += "\\t";
                    break;
                default:
                    text += c;
            }
        }
        text += '"';
    }
    return text + "]";
}

// Separator only between items: {"x", "y"} with ", " gives "x, y"; an empty vector gives an empty
// string.
std::string joinedWith(const std::vector<std::string>& items, std::string_view separator) {
    std::string text;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) text += separator;
        text += items[i];
    }
    return text;
}

// A stop becomes CancellationError, which keepCacheOrReturn always rethrows, so a cancelled load
// never deletes cached files.
void throwIfStopped(const std::stop_token& stopToken) {
    if (stopToken.stop_requested()) throw platform::CancellationError();
}

// With a variant the variant's own required set is used; without one, the repository default.
ModelFileSet familySet(Repo repo, const std::optional<std::string>& variant) {
    return variant ? ModelNames::requiredModels(repo, *variant) : ModelNames::requiredModels(repo);
}

// The availability check: `examined` must be present; `additional` goes to
// the download besides the family set. True when nothing was missing.
bool ensureAvailable(Repo repo, const fs::path& directory, const ModelFileSet& examined, const ModelFileSet& additional,
                     const std::optional<std::string>& variant, const DownloadConfig& config,
                     const ProgressHandler& progressHandler, const std::stop_token& stopToken) {
    // The revision marker decides trust: when it does not match the expected revision, every
    // examined entry counts as missing, so a folder written for another revision is fetched again
    // even if its files are present.
    const fs::path folder = modelFolder(repo, directory);
    const std::string revision = expectedRevision(repo);
    const bool trusted = DownloadUtils::readRevisionMarker(folder).matches(revision);

    std::vector<std::string> missing;
    for (const std::string& name : examined) {
        if (!trusted || isModelMissingOrIncomplete(name, folder)) missing.push_back(name);
    }
    // The only path that returns true; loadModelsAttempt uses it to know that no download ran.
    if (missing.empty()) {
        hubLogger().info("Found " + folderName(repo) + " locally, no download needed");
        return true;
    }
    // Offline mode fails here, before any network call, naming every missing entry.
    if (offlineMode()) {
        hubLogger().error("Offline mode: required models missing or incomplete at " + folder.string() + ": " +
                          bracketedList(missing));
        throw DownloadError::modelMissing(folderName(repo), missing);
    }
    hubLogger().info("Models missing or incomplete in cache at " + folder.string() + ": " + bracketedList(missing));
    // Checked just before the download so a stop requested during the scan does not start one.
    throwIfStopped(stopToken);
    // The downloader receives `additional`, not `missing`: it works out the family set itself and
    // skips files that are already the right size.
    download(repo, directory, variant, additional, config, progressHandler, stopToken);
    return false;
}

// Set difference that keeps order: {a, b, c} minus {b} gives {a, c}.
ModelFileSet minus(const ModelFileSet& names, const ModelFileSet& removed) {
    ModelFileSet result;
    for (const std::string& name : names) {
        if (removed.count(name) == 0) result.insert(name);
    }
    return result;
}

// The tests shared by both recoveries; throws the error when the cache
// must be kept.
void keepCacheOrReturn(const std::exception_ptr& error, bool honoursPreservingErrors) {
    // Tests run in a fixed order: offline, cancellation, transient network error, then a
    // cache-preserving family error. Returning normally is the caller's permission to delete
    // cached files.
    const std::string description = platform::localizedDescription(error);
    if (offlineMode()) {
        hubLogger().warning("Offline mode: load failed and re-download blocked. " + description);
        std::rethrow_exception(error);
    }
    if (RetryPolicy::isCancellation(error)) {
        hubLogger().info("Load cancelled; preserving model cache. " + description);
        std::rethrow_exception(error);
    }
    if (RetryPolicy::isTransient(error)) {
        hubLogger().warning("Load failed with transient network error; preserving model cache for resume. " +
                            description);
        std::rethrow_exception(error);
    }
    // Only detail::recoverFromFirstFailure passes true; loadModels passes false, so a
    // ModelCachePreservingError does not stop its entry deletion.
    if (honoursPreservingErrors) {
        bool preserves = false;
        // Rethrowing inside a try is how the dynamic type held by an exception_ptr is tested; any
        // other type leaves `preserves` false.
        try {
            std::rethrow_exception(error);
        } catch (const ModelCachePreservingError& preserving) {
            preserves = preserving.preservesModelCache();
        } catch (...) {}
        if (preserves) {
            hubLogger().warning("Load failed for a reason outside the model cache; preserving it. " + description);
            std::rethrow_exception(error);
        }
    }
    hubLogger().warning("First load failed: " + description);
}

}  // namespace

// Sequentially consistent load and store, so the latest setOfflineMode from any thread is seen.
bool offlineMode() noexcept { return offlineModeFlag.load(); }
void setOfflineMode(bool enabled) noexcept { offlineModeFlag.store(enabled); }

// Joins the models root with the repository's folder name, e.g. root /m and folder X give /m/X.
fs::path modelFolder(Repo repo, const fs::path& directory) {
    return DownloadUtils::joined(directory, folderName(repo));
}

// The registry may replace the catalogue's revision; the download side resolves the same value, so
// the marker written there matches this check.
std::string expectedRevision(Repo repo) { return ModelRegistry::effectiveRevision(remotePath(repo), revision(repo)); }

bool isModelMissingOrIncomplete(std::string_view name, const fs::path& folder) {
    const fs::path url = DownloadUtils::joined(folder, name);
    // ".mlmodelc" is 9 characters; the length test keeps substr in range for shorter names.
    if (name.size() >= 9 && name.substr(name.size() - 9) == ".mlmodelc") {
        try {
            // Any exception from validation counts as incomplete, which keeps this function from
            // throwing.
            DownloadUtils::validateCompiledModel(url, name);
        } catch (...) {
            return true;
        }
        // Error codes instead of exceptions: an iteration error ends the scan and the entry is
        // then reported as present.
        std::error_code error;
        for (fs::recursive_directory_iterator it(url, fs::directory_options::skip_permission_denied, error), end;
             !error && it != end; it.increment(error)) {
            // A ".partial" file anywhere inside the bundle marks an interrupted download.
            if (it->path().extension() == ".partial") return true;
        }
        return false;
    }
    std::error_code error;
    // Other names are checked only for existence; an error from exists yields false and so reads
    // as missing.
    return !fs::exists(url, error);
}

// Each name yields three paths: the entry, the entry plus partialSuffix, and the entry plus
// validatorSuffix.
void deleteCorruptedCacheEntries(const std::vector<std::string>& names, const fs::path& folder) {
    for (const std::string& name : names) {
        const fs::path entry = DownloadUtils::joined(folder, name);
        for (const fs::path& path : {entry, fs::path(entry.string() + std::string(DownloadUtils::partialSuffix)),
                                     fs::path(entry.string() + std::string(DownloadUtils::validatorSuffix))}) {
            std::error_code error;
            // symlink_status does not follow links, so a dangling link is still removed; absent
            // paths are skipped without logging.
            if (fs::symlink_status(path, error).type() == fs::file_type::not_found) continue;
            fs::remove_all(path, error);
            if (!error) {
                hubLogger().info("Deleted corrupted cache entry at " + path.string());
            } else if (error != std::errc::no_such_file_or_directory) {
                hubLogger().warning("Failed to delete " + path.string() + ": " + error.message());
            }
        }
    }
}

// requiredFiles beyond the family set become the extra names for the download, since the
// downloader fetches the family set on its own.
void ensureModelsAvailable(Repo repo, const fs::path& directory, const ModelFileSet& requiredFiles,
                           const std::optional<std::string>& variant, const DownloadConfig& config,
                           const ProgressHandler& progressHandler, std::stop_token stopToken) {
    SystemInfo::logOnce(hubLogger());
    ensureAvailable(repo, directory, requiredFiles, minus(requiredFiles, familySet(repo, variant)), variant, config,
                    progressHandler, stopToken);
}

LoadedModels loadModelsAttempt(Repo repo, const std::vector<std::string>& modelNames, const fs::path& directory,
                               platform::ml::MLComputeUnits computeUnits, const std::optional<std::string>& variant,
                               const DownloadConfig& config, const ProgressHandler& progressHandler,
                               std::stop_token stopToken) {
    SystemInfo::logOnce(hubLogger());
    // Throws if the models root cannot be created, before any check or download.
    fs::create_directories(directory);

    // examined is the family set plus the named models; only named models outside the family are
    // passed as extra download names.
    const ModelFileSet family = familySet(repo, variant);
    ModelFileSet examined = family;
    ModelFileSet named;
    for (const std::string& name : modelNames) {
        examined.insert(name);
        named.insert(name);
    }
    const bool foundComplete =
        ensureAvailable(repo, directory, examined, minus(named, family), variant, config, progressHandler, stopToken);
    // With nothing downloaded, progress jumps straight to 0.5, the point where downloadRepo's own
    // reports end (it scales its fraction by 0.5).
    if (foundComplete && progressHandler) progressHandler({0.5, DownloadPhase::downloading(0, 0)});

    const auto configuration = MLModelConfigurationUtils::defaultConfiguration(computeUnits);
    const fs::path folder = modelFolder(repo, directory);
    // Each model's report is 0.5 + i/(2·count): with 4 models 0.5, 0.625, 0.75, 0.875, then 1.0
    // after the loop; with no names the loop never divides.
    const double count = static_cast<double>(modelNames.size());
    LoadedModels models;
    for (std::size_t i = 0; i < modelNames.size(); ++i) {
        const std::string& name = modelNames[i];
        const fs::path url = DownloadUtils::joined(folder, name);
        // Validated again right before loading; a throw here reaches the recovery in loadModels
        // like any load failure.
        DownloadUtils::validateCompiledModel(url, name);
        if (progressHandler) {
            progressHandler({0.5 + static_cast<double>(i) / (2 * count), DownloadPhase::compiling(name)});
        }
        throwIfStopped(stopToken);
        const std::uint64_t start = platform::monotonicNanoseconds();
        auto model = platform::ml::MLModel::load(url, *configuration);
        // Monotonic nanoseconds divided by 1e6 give milliseconds, printed with two decimals:
        // 1234567 ns gives "1.23".
        const double milliseconds = static_cast<double>(platform::monotonicNanoseconds() - start) / 1e6;
        models[name] = std::move(model);
        char elapsed[64];
        std::snprintf(elapsed, sizeof elapsed, "%.2f", milliseconds);
        hubLogger().info("Compiled model " + name + " in " + elapsed + " ms :: " + SystemInfo::summary());
    }
    if (progressHandler) progressHandler({1.0, DownloadPhase::compiling("")});
    return models;
}

LoadedModels loadModels(Repo repo, const std::vector<std::string>& modelNames, const fs::path& directory,
                        platform::ml::MLComputeUnits computeUnits, const std::optional<std::string>& variant,
                        const DownloadConfig& config, const ProgressHandler& progressHandler,
                        std::stop_token stopToken) {
    SystemInfo::logOnce(hubLogger());
    // The error is captured and handled outside the catch block, so keepCacheOrReturn's rethrow
    // leaves this function directly.
    std::exception_ptr firstError;
    try {
        return loadModelsAttempt(repo, modelNames, directory, computeUnits, variant, config, progressHandler,
                                 stopToken);
    } catch (...) {
        firstError = std::current_exception();
    }
    keepCacheOrReturn(firstError, false);
    // Released before the second attempt so the first failure's exception object is not kept alive
    // through it.
    firstError = nullptr;
    hubLogger().info("Deleting " + joinedWith(modelNames, ", ") + " and re-downloading\u2026");
    // Only the named entries, with their partial and validator files, are deleted;
    // loadWithRecovery removes the whole folder instead.
    deleteCorruptedCacheEntries(modelNames, modelFolder(repo, directory));

    std::exception_ptr secondError;
    try {
        return loadModelsAttempt(repo, modelNames, directory, computeUnits, variant, config, progressHandler,
                                 stopToken);
    } catch (...) {
        secondError = std::current_exception();
    }
    // The diagnosis checks the family set together with every named model, matching what the
    // attempts required.
    ModelFileSet required = familySet(repo, variant);
    required.insert(modelNames.begin(), modelNames.end());
    // failAfterSecondFailure is noreturn, so control never falls off the end of this function.
    detail::failAfterSecondFailure(repo, directory, required, secondError, stopToken);
}

void diagnoseLoadFailure(Repo repo, const fs::path& directory, const ModelFileSet& requiredFiles,
                         std::stop_token stopToken) {
    // Offline mode skips the diagnosis entirely, since it needs a remote listing.
    if (offlineMode()) return;
    const fs::path folder = modelFolder(repo, directory);
    const std::string revision = expectedRevision(repo);
    const std::optional<std::string> sub = subPath(repo);

    std::vector<std::string> paths;
    // Required names become repository paths under the sub path: sub "q8" and name "A.mlmodelc"
    // give "q8/A.mlmodelc".
    for (const std::string& name : requiredFiles) paths.push_back(sub ? *sub + "/" + name : name);

    std::vector<RemoteFile> files;
    // Any listing failure, cancellation included, is logged as a warning and ends the diagnosis,
    // keeping the no-throw promise.
    try {
        files = repositoryDownloader()->listTree(remotePath(repo), revision, sub.value_or(""),
                                                 DownloadUtils::pathListFilter(paths), stopToken);
    } catch (...) {
        hubLogger().warning("Load-failure size diagnosis unavailable: " +
                            platform::localizedDescription(std::current_exception()));
        return;
    }
    const std::vector<std::string> shortfalls = DownloadUtils::sizeShortfalls(files, folder, sub);
    // Any local file smaller than its published size means a truncated cache; otherwise the logged
    // conclusion is that the files are intact.
    if (!shortfalls.empty()) {
        hubLogger().error("Load still failing and " + std::to_string(shortfalls.size()) + " " + folderName(repo) +
                          " file(s) are smaller than their published HuggingFace size \u2014 the cache is truncated; "
                          "clear it (ModelHub.clearCache) and re-download: " +
                          joinedWith(shortfalls, ", "));
    } else {
        hubLogger().error("Load still failing but all " + std::to_string(files.size()) + " required " +
                          folderName(repo) +
                          " files match their published HuggingFace sizes \u2014 the download is intact and "
                          "re-downloading cannot fix this. The model likely cannot run on this hardware/OS (see "
                          "issue #828); try a different precision or variant.");
    }
}

void download(Repo repo, const fs::path& to, const std::optional<std::string>& variant,
              const ModelFileSet& additionalModelNames, const DownloadConfig& config,
              const ProgressHandler& progressHandler, std::stop_token stopToken) {
    // Repeats the offline test so direct callers of download() are covered, not only
    // ensureAvailable.
    if (offlineMode()) throw DownloadError::networkDisabled("download(" + folderName(repo) + ")");
    repositoryDownloader()->downloadRepo(repo, to, variant, additionalModelNames, config, progressHandler,
                                         std::move(stopToken));
}

// Returns a copy of the pointer under the lock, so the caller keeps its downloader alive even if
// another is installed meanwhile.
std::shared_ptr<RepositoryDownloader> repositoryDownloader() {
    std::lock_guard guard(downloaderLock);
    return installedDownloader();
}

std::shared_ptr<RepositoryDownloader> setRepositoryDownloader(std::shared_ptr<RepositoryDownloader> downloader) {
    // A null argument is replaced before locking by a downloader whose every download fails.
    if (!downloader) downloader = std::make_shared<UnavailableRepositoryDownloader>();
    std::lock_guard guard(downloaderLock);
    // After the swap `downloader` holds the previous instance, which is returned to the caller.
    std::swap(installedDownloader(), downloader);
    return downloader;
}

namespace detail {

// Logs the system summary once per process, as the other entry points do.
void beginLoad() { SystemInfo::logOnce(hubLogger()); }

void recoverFromFirstFailure(Repo repo, const fs::path& directory, const std::exception_ptr& error) {
    // Passing true lets a family error that preserves the cache stop the deletion.
    keepCacheOrReturn(error, true);
    hubLogger().info("Deleting cache and re-downloading\u2026");
    // Deletes the whole model folder, so the retry in loadWithRecovery fetches everything again.
    DownloadUtils::deleteCorruptedCache(modelFolder(repo, directory));
}

void failAfterSecondFailure(Repo repo, const fs::path& directory, const ModelFileSet& requiredFiles,
                            const std::exception_ptr& error, std::stop_token stopToken) {
    // A cancelled second attempt skips the network diagnosis; the error is rethrown either way.
    if (!RetryPolicy::isCancellation(error)) diagnoseLoadFailure(repo, directory, requiredFiles, stopToken);
    std::rethrow_exception(error);
}

}  // namespace detail
}  // namespace sonvex::ModelHub
