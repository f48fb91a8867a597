#pragma once

#include "SonvexAudio/Core/Catalogue/Repo.hpp"
#include "Tests/Support/HubNetwork/NetworkTestSupport.hpp"

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace sonvex::testing {

// A loopback server standing in for the model registry outside a
// NetworkTest: while it lives the registry's base address points at it and
// the hub's real network client is installed (both restored after). Any
// test can serve a built model folder as a catalogue repository and load it
// through ModelHub::loadModels:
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
