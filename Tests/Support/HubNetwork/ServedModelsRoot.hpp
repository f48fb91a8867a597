#pragma once

#include <filesystem>
#include <string_view>

#include "Tests/Support/HubNetwork/NetworkTestSupport.hpp"
#include "Tests/Support/HubNetwork/ServedRegistry.hpp"
#include "Tests/Support/Log/LogCapture.hpp"
#include "Tests/Support/ML/ModelFixtures.hpp"

namespace sonvex::testing {

// What a model family's hub tests start from: a served registry, an empty
// models root under a scratch XDG_DATA_HOME, the network on, the log
// captured, and the family's folder in that root.
struct ServedModelsRoot {
    explicit ServedModelsRoot(std::string_view folderName) : folder(root / folderName) {}

    ServedRegistry registry;
    platform::ml::testing::ScratchFolder scratch;
    LogCapture log;
    ScopedOfflineMode online{false};
    ScopedEnvironment data{"XDG_DATA_HOME", (scratch / "data").string()};
    const std::filesystem::path root = scratch / "data" / "SonvexAudio" / "Models";
    const std::filesystem::path folder;
};

}  // namespace sonvex::testing
