/*
 * Points the model registry at a private loopback server for the object's lifetime and serves
 * catalogue repositories from local folders. `server_` is declared first, so it is listening
 * before the constructor body reads its address.
 */
#include "Tests/Support/HubNetwork/ServedRegistry.hpp"

#include "SonvexAudio/Core/Catalogue/ModelRegistry.hpp"
#include "SonvexAudio/Hub/ModelHub.hpp"

namespace sonvex::testing {

ServedRegistry::ServedRegistry() : previousBaseURL_(ModelRegistry::baseURL()) {
    ModelRegistry::setBaseURL(server_.baseURL());
}

ServedRegistry::~ServedRegistry() { ModelRegistry::setBaseURL(previousBaseURL_); }

ServedRepository& ServedRegistry::serveFolder(Repo repo, const std::filesystem::path& folder) {
    const auto sub = subPath(repo);
    auto served = std::make_unique<ServedRepository>(server_, ModelRegistry::effectiveRepo(remotePath(repo)),
                                                     ModelHub::expectedRevision(repo));
    // A non-empty catalogue sub-folder becomes a "sub/" prefix on every served path.
    served->addFolder(folder, sub && !sub->empty() ? *sub + "/" : "");
    served->publish();
    // Held through unique_ptr, so the returned reference survives the vector growing.
    repositories_.push_back(std::move(served));
    return *repositories_.back();
}

std::size_t ServedRegistry::fileRequests() const {
    std::size_t count = 0;
    for (const auto& request : server_.requests()) {
        // Every matching request counts, so a file fetched twice counts twice.
        if (request.path.find("/resolve/") != std::string::npos) ++count;
    }
    return count;
}

}  // namespace sonvex::testing
