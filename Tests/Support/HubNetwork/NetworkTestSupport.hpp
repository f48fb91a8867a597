#pragma once

#include "Platform/System/PlatformError.hpp"
#include "SonvexAudio/Core/Catalogue/ModelRegistry.hpp"
#include "SonvexAudio/Hub/DownloadError.hpp"
#include "SonvexAudio/Hub/DownloadRetry.hpp"
#include "Tests/Support/Http/LoopbackHttpServer.hpp"
#include "Tests/Support/ML/ModelFixtures.hpp"
#include "Tests/Support/Models/ModelFolders.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace sonvex::testing {

// Sets (or unsets) an environment variable and restores it.
class ScopedEnvironment {
public:
    ScopedEnvironment(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) previous_ = old;
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnvironment() {
        if (previous_) {
            ::setenv(name_, previous_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

private:
    const char* name_;
    std::optional<std::string> previous_;
};

// A loopback server as the registry, no token, real pauses replaced by a
// recorder, and the hub's log captured.
class NetworkTest : public ::testing::Test {
protected:
    NetworkTest() {
        ModelRegistry::setBaseURL(server.baseURL());
        previousSleeper = DownloadUtils::setRetrySleeper([this](double seconds, std::stop_token) {
            std::lock_guard guard(sleepLock);
            pauses.push_back(seconds);
        });
    }
    ~NetworkTest() override { DownloadUtils::setRetrySleeper(previousSleeper); }

    std::vector<double> recordedPauses() {
        std::lock_guard guard(sleepLock);
        return pauses;
    }

    LoopbackHttpServer server;
    platform::ml::testing::ScratchFolder scratch;
    LogCapture log;
    ScopedOfflineMode offlineOff{false};
    ScopedEnvironment token1{"HF_TOKEN", std::nullopt};
    ScopedEnvironment token2{"HUGGING_FACE_HUB_TOKEN", std::nullopt};
    ScopedEnvironment token3{"HUGGINGFACEHUB_API_TOKEN", std::nullopt};
    DownloadUtils::RetrySleeper previousSleeper;
    std::mutex sleepLock;
    std::vector<double> pauses;
};

// Runs `body` and returns the DownloadError it throws.
template <typename Body>
DownloadError downloadErrorOf(Body&& body) {
    try {
        body();
    } catch (const DownloadError& error) {
        return error;
    }
    ADD_FAILURE() << "no DownloadError";
    return DownloadError::invalidResponse();
}

inline HttpTestResponse answer(int status, std::string body = "",
                               std::vector<std::pair<std::string, std::string>> headers = {}) {
    HttpTestResponse response;
    response.status = status;
    response.body = std::move(body);
    response.headers = std::move(headers);
    return response;
}

// Serves a repository's tree listing and its files at one revision, the way
// the repository service lays out its addresses.
class ServedRepository {
public:
    ServedRepository(LoopbackHttpServer& server, std::string repo, std::string revision = "main");

    // A ranged file at `path` (relative to the repository root), listed
    // without a content id.
    void addFile(const std::string& path, std::string bytes);
    // Every file below `local`, at `prefix` + its relative path, listed with
    // its SHA-256 as content id.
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

}  // namespace sonvex::testing
