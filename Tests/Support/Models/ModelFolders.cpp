/*
 * Test helpers that lay model folders out on disk and swap the hub's process-wide settings.
 * makeModelFolder picks placeholder contents by name suffix, using writeTinyCompiledModel and
 * writeFile. ScriptedRepositoryDownloader records each call under one mutex and hands it to the
 * test's handlers. The scoped types install a downloader or an offline mode when built and
 * reinstall the previous value when destroyed, so nested ones restore correctly only when
 * destroyed in reverse order.
 */
#include "Tests/Support/Models/ModelFolders.hpp"

#include "Platform/ML/Builder/GraphBuilder.hpp"
#include "SonvexAudio/Core/Catalogue/ModelNames.hpp"
#include "SonvexAudio/Hub/ModelCacheStore.hpp"
#include "SonvexAudio/Hub/ModelHub.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace sonvex::testing {

namespace fs = std::filesystem;

void writeTinyCompiledModel(const fs::path& bundle, float offset) {
    platform::ml::GraphBuilder graph;
    auto x = graph.addInput("x", platform::ml::MLMultiArrayDataType::float32, {1, 4});
    // The identity matrix makes y equal x plus offset element by element: x = [1, 2, 3, 4] with
    // offset 1 gives [2, 3, 4, 5].
    auto w = graph.addConstant("w", {4, 4}, {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1});
    graph.addOutput("y", graph.add(graph.linear(x, w), graph.scalar(offset)));
    fs::create_directories(bundle.parent_path());
    graph.writeCompiled(bundle);
}

void writeFile(const fs::path& path, std::string_view bytes) {
    // A bare name such as "a.bin" has no folder part, so no folders are created and the file lands
    // in the current folder.
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // The stream is checked once after writing, so a file that could not be opened and a failed
    // write end in the same exception.
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

fs::path makeModelFolder(const fs::path& modelsRoot, Repo repo, const std::optional<std::string>& variant,
                         const ModelFileSet& extra, MarkerPolicy marker) {
    const fs::path folder = ModelHub::modelFolder(repo, modelsRoot);
    fs::create_directories(folder);
    // The variant's required set is used only when a variant is given; extra names are merged in,
    // and a name in both appears once.
    ModelFileSet names = variant ? ModelNames::requiredModels(repo, *variant) : ModelNames::requiredModels(repo);
    names.insert(extra.begin(), extra.end());
    const auto endsWith = [](const std::string& text, std::string_view suffix) {
        return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
    };
    for (const std::string& name : names) {
        const fs::path path = folder / name;
        // "X.mlmodelc" becomes a loadable compiled model with offset 1, "X.mlpackage" an empty
        // folder, "X.json" the text {}, and any other name the four bytes "data".
        if (endsWith(name, ".mlmodelc")) {
            writeTinyCompiledModel(path);
        } else if (endsWith(name, ".mlpackage")) {
            fs::create_directories(path);
        } else if (endsWith(name, ".json")) {
            writeFile(path, "{}");
        } else {
            writeFile(path, "data");
        }
    }
    const std::string revision = ModelHub::expectedRevision(repo);
    // A repository whose expected revision is "main" never gets a marker, even with
    // MarkerPolicy::expected; MarkerPolicy::none never writes one.
    if (marker == MarkerPolicy::expected && revision != "main") DownloadUtils::writeRevisionMarker(folder, revision);
    return folder;
}

void ScriptedRepositoryDownloader::downloadRepo(Repo repo, const fs::path& modelsRoot,
                                                const std::optional<std::string>& variant,
                                                const ModelFileSet& additionalModelNames, const DownloadConfig&,
                                                const ProgressHandler&, std::stop_token) {
    DownloadCall call{repo, modelsRoot, variant, additionalModelNames};
    {
        // The call is recorded under the lock, but the handler runs after the lock is released, so
        // a handler may call downloads() or listings() without deadlocking.
        std::lock_guard guard(lock_);
        downloads_.push_back(call);
    }
    if (onDownload) onDownload(call);
}

std::vector<RemoteFile> ScriptedRepositoryDownloader::listTree(const std::string& repo, const std::string& revision,
                                                               const std::string& subPath,
                                                               const DownloadUtils::ListingFilter& shouldInclude,
                                                               std::stop_token) {
    ListCall call{repo, revision, subPath};
    {
        std::lock_guard guard(lock_);
        listings_.push_back(call);
    }
    // The filter is passed to the handler, not applied here, so a handler decides which of its
    // files to keep.
    return onList ? onList(call, shouldInclude) : std::vector<RemoteFile>{};
}

// Returns a copy taken under the lock, so the caller can read it while other threads keep
// recording.
std::vector<ScriptedRepositoryDownloader::DownloadCall> ScriptedRepositoryDownloader::downloads() const {
    std::lock_guard guard(lock_);
    return downloads_;
}

std::vector<ScriptedRepositoryDownloader::ListCall> ScriptedRepositoryDownloader::listings() const {
    std::lock_guard guard(lock_);
    return listings_;
}

// Members initialise in declaration order, so downloader_ exists before it is installed and the
// hub's previous downloader is kept in previous_.
ScopedRepositoryDownloader::ScopedRepositoryDownloader()
    : downloader_(std::make_shared<ScriptedRepositoryDownloader>()),
      previous_(ModelHub::setRepositoryDownloader(downloader_)) {}

ScopedRepositoryDownloader::~ScopedRepositoryDownloader() { ModelHub::setRepositoryDownloader(previous_); }

ScopedOfflineMode::ScopedOfflineMode(bool enabled) : previous_(ModelHub::offlineMode()) {
    ModelHub::setOfflineMode(enabled);
}
ScopedOfflineMode::~ScopedOfflineMode() { ModelHub::setOfflineMode(previous_); }

}  // namespace sonvex::testing
