#pragma once

#include "SonvexAudio/Core/Catalogue/ModelNamesDiarization.hpp"

#include <optional>
#include <string>

namespace sonvex {

// Settings of the Sortformer diarizer: which model file it fetches.
struct SortformerConfig {
    // Catalogue variant whose model file is fetched; absent means no
    // downloadable model.
    std::optional<ModelNames::Sortformer::Variant> modelVariant;
    // Weight format of the model file.
    ModelNames::Sortformer::ModelPrecision precision = ModelNames::Sortformer::ModelPrecision::fp16;
};

namespace ModelNames::Sortformer {

// The configured variant's file at the configured precision, or nothing when
// the configuration names no variant.
inline std::optional<std::string> bundle(const SortformerConfig& config) {
    if (!config.modelVariant) {
        return std::nullopt;
    }
    return fileName(*config.modelVariant, config.precision);
}

}  // namespace ModelNames::Sortformer

}  // namespace sonvex
