/*
 * Builds a fresh default model configuration on each call and composes the default models path
 * from the application-support location.
 */
#include "SonvexAudio/Core/ML/MLModelConfigurationUtils.hpp"

#include "Platform/System/Folders.hpp"

namespace sonvex {

std::shared_ptr<platform::ml::MLModelConfiguration> MLModelConfigurationUtils::defaultConfiguration(
    platform::ml::MLComputeUnits computeUnits) {
    auto configuration = std::make_shared<platform::ml::MLModelConfiguration>();
    configuration->setAllowLowPrecisionAccumulationOnGPU(true);
    configuration->setComputeUnits(computeUnits);
    return configuration;
}

std::filesystem::path MLModelConfigurationUtils::defaultModelsDirectory(std::optional<Repo> repo) {
    std::filesystem::path folder = platform::applicationSupportDirectory() / "SonvexAudio" / "Models";
    // With no repository the path ends at "Models"; otherwise folderName adds one more component.
    if (repo) folder /= std::filesystem::path(folderName(*repo));
    return folder;
}

}  // namespace sonvex
