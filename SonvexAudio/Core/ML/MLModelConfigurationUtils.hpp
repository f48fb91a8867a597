#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "Platform/ML/MLModelConfiguration.hpp"
#include "SonvexAudio/Core/Catalogue/Repo.hpp"

namespace sonvex {

// Default model settings and the default folder of downloaded models.
struct MLModelConfigurationUtils {
    // A new configuration that allows low-precision accumulation on the GPU
    // and runs on the given compute units; everything else at its default.
    static std::shared_ptr<platform::ml::MLModelConfiguration> defaultConfiguration(
        platform::ml::MLComputeUnits computeUnits);

    // The user's application-support folder followed by "SonvexAudio" and
    // "Models", and the repository's folder when one is given. Only named
    // here, never created.
    static std::filesystem::path defaultModelsDirectory(std::optional<Repo> repo = std::nullopt);
};

}  // namespace sonvex
