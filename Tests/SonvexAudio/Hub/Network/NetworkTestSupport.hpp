/*
 * Shared fixture pieces for the hub network tests. NetworkTest points ModelRegistry at a fresh
 * LoopbackHttpServer, unsets the three token variables and turns offline mode off. It also swaps
 * the retry sleeper for one that records pause lengths under a mutex, and its destructor puts the
 * previous sleeper back. ScopedEnvironment, downloadErrorOf and answer are helpers the tests use
 * to set variables, catch a DownloadError and build a response.
 */
#pragma once

#include "Platform/System/PlatformError.hpp"
#include "SonvexAudio/Core/Catalogue/ModelRegistry.hpp"
#include "SonvexAudio/Hub/DownloadError.hpp"
#include "SonvexAudio/Hub/DownloadRetry.hpp"
#include "Tests/Support/Http/LoopbackHttpServer.hpp"
#include "Tests/Support/ML/ModelFixtures.hpp"
#include "Tests/Support/Models/ModelFolders.hpp"
#include "Tests/Support/Models/ServedRepository.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace sonvex::testing {

// Sets (or unsets) an environment variable and restores it.
class ScopedEnvironment {
public:
    // The old value is saved before changing; std::nullopt unsets the variable for the object's
    // lifetime.
    ScopedEnvironment(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) previous_ = old;
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
    // Nested objects on the same name restore correctly because locals end in reverse order, e.g.
    // a test's HF_TOKEN before the fixture's.
    ~ScopedEnvironment() {
        if (previous_) {
            ::setenv(name_, previous_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

private:
    // Keeps the caller's pointer, so the name must outlive this object; string literals do.
    const char* name_;
    std::optional<std::string> previous_;
};

// A loopback server as the registry, no token, real pauses replaced by a
// recorder, and the hub's log captured.
class NetworkTest : public ::testing::Test {
protected:
    NetworkTest() {
        ModelRegistry::setBaseURL(server.baseURL());
        // The recorder appends under sleepLock, the same lock recordedPauses takes, and ignores
        // the stop token, so no pause really waits.
        previousSleeper = DownloadUtils::setRetrySleeper([this](double seconds, std::stop_token) {
            std::lock_guard guard(sleepLock);
            pauses.push_back(seconds);
        });
    }
    ~NetworkTest() override { DownloadUtils::setRetrySleeper(previousSleeper); }

    // Returns a copy taken under the lock.
    std::vector<double> recordedPauses() {
        std::lock_guard guard(sleepLock);
        return pauses;
    }

    LoopbackHttpServer server;
    platform::ml::testing::ScratchFolder scratch;
    LogCapture log;
    // Offline mode off and the token variables unset for every test, whatever the environment
    // says; tests set them again locally where needed.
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
    // Placeholder returned after the recorded failure so callers can still inspect it.
    return DownloadError::invalidResponse();
}

// Builds a response with a status, an optional body and headers in the given order.
inline HttpTestResponse answer(int status, std::string body = "",
                               std::vector<std::pair<std::string, std::string>> headers = {}) {
    HttpTestResponse response;
    response.status = status;
    response.body = std::move(body);
    response.headers = std::move(headers);
    return response;
}

}  // namespace sonvex::testing
