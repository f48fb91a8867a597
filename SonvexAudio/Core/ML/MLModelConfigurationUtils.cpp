#include "SonvexAudio/Core/ML/MLModelConfigurationUtils.hpp"

#include <cstdlib>
#include <system_error>

namespace sonvex {

std::shared_ptr<platform::ml::MLModelConfiguration> MLModelConfigurationUtils::defaultConfiguration(
    platform::ml::MLComputeUnits computeUnits) {
    auto configuration = std::make_shared<platform::ml::MLModelConfiguration>();
    configuration->setAllowLowPrecisionAccumulationOnGPU(true);
    configuration->setComputeUnits(computeUnits);
    return configuration;
}

std::filesystem::path MLModelConfigurationUtils::applicationSupportDirectory() {
    if (const char* dataHome = std::getenv("XDG_DATA_HOME"); dataHome != nullptr) {
        const std::filesystem::path path(dataHome);
        if (path.is_absolute()) return path;
    }
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        const std::filesystem::path path(home);
        if (path.is_absolute()) return path / ".local" / "share";
    }
    std::error_code error;
    const std::filesystem::path temporary = std::filesystem::temp_directory_path(error);
    return error ? std::filesystem::path("/tmp") : temporary;
}

std::filesystem::path MLModelConfigurationUtils::defaultModelsDirectory(std::optional<std::string_view> repositoryFolderName) {
    std::filesystem::path folder = applicationSupportDirectory() / "SonvexAudio" / "Models";
    if (repositoryFolderName) folder /= std::filesystem::path(*repositoryFolderName);
    return folder;
}

} // namespace sonvex
