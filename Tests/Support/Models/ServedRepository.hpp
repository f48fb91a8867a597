#pragma once

#include "SonvexAudio/Core/Catalogue/Repo.hpp"
#include "Tests/Support/Http/LoopbackHttpServer.hpp"

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sonvex {
class RepositoryDownloader;
}

namespace sonvex::testing {

// Serves a repository's tree listing and its files at one revision, the way
// the repository service lays out its addresses.
class ServedRepository {
public:
    ServedRepository(LoopbackHttpServer& server, std::string repo, std::string revision = "main");

    // A ranged file at `path` (relative to the repository root), listed
    // without a content id.
    void addFile(const std::string& path, std::string bytes);
    // Every file below `local`, at `prefix` + its relative path, listed with
    // its SHA-256 as content id. A revision marker is not a repository file
    // and is left out.
    void addFolder(const std::filesystem::path& local, const std::string& prefix);
    // Publishes the listing of every folder (call again after a change).
    void publish();
    // The server path that serves a file.
    std::string resolvePath(const std::string& path) const;

private:
    struct Entry {
        std::string bytes;
        std::optional<std::string> sha256;
    };
    void serve(const std::string& path, Entry entry);

    LoopbackHttpServer& server_;
    std::string repo_;
    std::string revision_;
    std::map<std::string, Entry> files_;
};

// Installs the hub's HTTP network client and restores the one before.
class ScopedHttpRepositoryDownloader {
public:
    ScopedHttpRepositoryDownloader();
    ~ScopedHttpRepositoryDownloader();
    ScopedHttpRepositoryDownloader(const ScopedHttpRepositoryDownloader&) = delete;
    ScopedHttpRepositoryDownloader& operator=(const ScopedHttpRepositoryDownloader&) = delete;

private:
    std::shared_ptr<RepositoryDownloader> previous_;
};

// A loopback server standing in for the model registry: while it lives the
// registry's base address points at it and the hub's real network client is
// installed (both restored after). Any test can serve a built model folder
// as a catalogue repository and load it through ModelHub::loadModels:
//
//     ServedRegistry registry;
//     registry.serveFolder(Repo::parakeetCtc110m, builtFolder);
//     auto models = ModelHub::loadModels(Repo::parakeetCtc110m, {"AudioEncoder.mlmodelc"}, emptyRoot, cpuOnly);
class ServedRegistry {
public:
    ServedRegistry();
    ~ServedRegistry();
    ServedRegistry(const ServedRegistry&) = delete;
    ServedRegistry& operator=(const ServedRegistry&) = delete;

    LoopbackHttpServer& server() noexcept { return server_; }
    // Serves the files of `folder` as `repo`'s repository at the revision the
    // hub expects for it (the catalogue's pin, or "main"), inside the
    // repository's sub-folder when the catalogue names one.
    ServedRepository& serveFolder(Repo repo, const std::filesystem::path& folder);
    // Requests for repository files (".../resolve/...") so far.
    std::size_t fileRequests() const;

private:
    LoopbackHttpServer server_;
    std::string previousBaseURL_;
    ScopedHttpRepositoryDownloader network_;
    std::vector<std::unique_ptr<ServedRepository>> repositories_;
};

}  // namespace sonvex::testing
