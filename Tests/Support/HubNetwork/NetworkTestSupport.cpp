/*
 * Lays out a served repository on a LoopbackHttpServer. Each added file is registered as a ranged
 * file under its resolve address and kept, sorted by path, in `files_`. `publish` turns that map
 * into one JSON tree listing per folder, each on its own route. A listing is baked into its route
 * when published, so files added later stay unlisted until `publish` runs again.
 * ScopedHttpRepositoryDownloader swaps in the hub's HTTP client for its lifetime.
 */
#include "Tests/Support/HubNetwork/NetworkTestSupport.hpp"

#include "SonvexAudio/Hub/ModelCacheStore.hpp"
#include "SonvexAudio/Hub/ModelHub.hpp"
#include "SonvexAudio/Hub/NetworkDownloader.hpp"

#include <nlohmann/json.hpp>

namespace sonvex::testing {

namespace fs = std::filesystem;

ServedRepository::ServedRepository(LoopbackHttpServer& server, std::string repo, std::string revision)
    : server_(server), repo_(std::move(repo)), revision_(std::move(revision)) {}

// Example: repo "org/model", revision "main" and path "a/b.bin" give
// "/org/model/resolve/main/a/b.bin".
std::string ServedRepository::resolvePath(const std::string& path) const {
    return "/" + repo_ + "/resolve/" + revision_ + "/" + path;
}

void ServedRepository::serve(const std::string& path, Entry entry) {
    // The bytes are copied to the server before `entry` is moved into the map; in the other order
    // the server would get an emptied string. The quoted path is the file's ETag, and a repeated
    // path replaces both the route and the entry.
    server_.serveFile(resolvePath(path), entry.bytes, "\"" + path + "\"");
    files_[path] = std::move(entry);
}

void ServedRepository::addFile(const std::string& path, std::string bytes) { serve(path, {std::move(bytes), {}}); }

void ServedRepository::addFolder(const fs::path& local, const std::string& prefix) {
    for (const auto& item : fs::recursive_directory_iterator(local)) {
        if (!item.is_regular_file()) continue;
        // `prefix` is joined with no separator, so it needs its own trailing slash; generic_string
        // gives '/' separators.
        const std::string path = prefix + fs::relative(item.path(), local).generic_string();
        serve(path, {readFile(item.path()), DownloadUtils::sha256Hex(item.path())});
    }
}

void ServedRepository::publish() {
    std::map<std::string, nlohmann::json> folders;
    folders[""] = nlohmann::json::array();
    for (const auto& [path, entry] : files_) {
        std::string parent;
        std::size_t start = 0;
        // Each slash closes one ancestor folder. For "a/b/c.bin", "a" is created and listed in the
        // root (""), "a/b" is created and listed in "a", and the file is then listed in "a/b".
        for (auto slash = path.find('/'); slash != std::string::npos; slash = path.find('/', start)) {
            const std::string dir = path.substr(0, slash);
            if (!folders.count(dir)) {
                folders[dir] = nlohmann::json::array();
                folders[parent].push_back({{"path", dir}, {"type", "directory"}});
            }
            parent = dir;
            start = slash + 1;
        }
        nlohmann::json listed = {{"path", path}, {"type", "file"}, {"size", entry.bytes.size()}};
        if (entry.sha256) listed["lfs"] = {{"oid", *entry.sha256}, {"size", entry.bytes.size()}};
        folders[parent].push_back(std::move(listed));
    }
    for (const auto& [dir, entries] : folders) {
        const std::string route = "/api/models/" + repo_ + "/tree/" + revision_ + (dir.empty() ? "" : "/" + dir);
        server_.route(route, [body = entries.dump()](const HttpTestRequest&) {
            HttpTestResponse response;
            response.body = body;
            return response;
        });
    }
}

ScopedHttpRepositoryDownloader::ScopedHttpRepositoryDownloader()
    : previous_(ModelHub::setRepositoryDownloader(std::make_shared<HttpRepositoryDownloader>())) {}

ScopedHttpRepositoryDownloader::~ScopedHttpRepositoryDownloader() { ModelHub::setRepositoryDownloader(previous_); }

}  // namespace sonvex::testing
