#pragma once

// File names, variants and required sets of the diarization families.

#include "SonvexAudio/Core/Catalogue/EnumCases.hpp"
#include "SonvexAudio/Core/Catalogue/ModelFileSet.hpp"
#include "SonvexAudio/Core/Catalogue/Repo.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sonvex::ModelNames {

// Segmentation and speaker-embedding models of the chunked diarizer.
namespace Diarizer {
inline constexpr std::string_view segmentation = "pyannote_segmentation";
inline constexpr std::string_view embedding = "wespeaker_v2";
inline constexpr std::string_view segmentationFile = "pyannote_segmentation.mlmodelc";
inline constexpr std::string_view embeddingFile = "wespeaker_v2.mlmodelc";

const ModelFileSet& requiredModels();
}  // namespace Diarizer

// The offline diarizer and span embedder: the content of the voice program's
// "speaker-diarization" folder.
namespace OfflineDiarizer {
inline constexpr std::string_view segmentation = "Segmentation";
inline constexpr std::string_view fbank = "FBank";
inline constexpr std::string_view embedding = "Embedding";
inline constexpr std::string_view pldaRho = "PldaRho";
inline constexpr std::string_view segmentationFile = "Segmentation.mlmodelc";
inline constexpr std::string_view fbankFile = "FBank.mlmodelc";
inline constexpr std::string_view embeddingFile = "Embedding.mlmodelc";
inline constexpr std::string_view pldaRhoFile = "PldaRho.mlmodelc";
inline constexpr std::string_view segmentationPath = segmentationFile;
inline constexpr std::string_view fbankPath = fbankFile;
inline constexpr std::string_view embeddingPath = embeddingFile;
inline constexpr std::string_view pldaRhoPath = pldaRhoFile;
inline constexpr std::string_view pldaParameters = "plda-parameters.json";

const ModelFileSet& requiredModels();
}  // namespace OfflineDiarizer

namespace Sortformer {

enum class ModelPrecision : std::uint8_t { fp16, palettized };

enum class Variant : std::uint8_t {
    fastV2,
    fastV2_1,
    balancedV2,
    balancedV2_1,
    highContextV2,
    highContextV2_1,
    efficientV2_1,
};

constexpr std::string_view toString(ModelPrecision precision) noexcept {
    return precision == ModelPrecision::fp16 ? "fp16" : "palettized";
}

constexpr std::string_view subdirectory(ModelPrecision precision) noexcept {
    return precision == ModelPrecision::fp16 ? "v3/fp16" : "v3/palettized";
}

std::string_view name(Variant variant);
std::string fileName(Variant variant, ModelPrecision precision);
// The fp16 file of the variant.
std::string fileName(Variant variant);

inline constexpr std::string_view modelsSubdirectory = "v3/fp16";
inline constexpr Variant defaultVariant = Variant::fastV2_1;
inline constexpr std::string_view defaultBundle = "v3/fp16/Sortformer_v2.1.mlmodelc";
inline constexpr std::string_view offlineModelName = "SortformerOffline_v2.1";

std::string bundle(Variant variant);
std::string bundle(Variant variant, ModelPrecision precision);
std::string offlineBundle(ModelPrecision precision);
// The fp16 file of every variant, in variant order.
ModelFileSet requiredModels();

}  // namespace Sortformer

namespace LSEEND {

enum class Variant : std::uint8_t { ami, callhome, dihard2, dihard3 };

enum class StepSize : std::uint8_t {
    step100ms = 1,
    step200ms = 2,
    step300ms = 3,
    step400ms = 4,
    step500ms = 5,
};

std::string_view name(Variant variant);
std::string_view description(Variant variant);
Repo repo(Variant variant);
std::string name(Variant variant, StepSize step);
// Every step has its own folder inside the variant's repository folder.
std::string fileName(Variant variant, StepSize step);

constexpr int rawValue(StepSize step) noexcept { return static_cast<int>(step); }
std::string_view description(StepSize step);

inline constexpr Variant defaultVariant = Variant::dihard3;
inline constexpr StepSize defaultStep = StepSize::step100ms;

std::vector<std::string> bundle(Variant variant, StepSize step);
std::vector<std::string> defaultBundle();
// The file of every variant at every step.
ModelFileSet requiredModels();

}  // namespace LSEEND

// Support files of the Nemotron 3 diarizer.
namespace Nemotron3 {
inline constexpr std::string_view silenceEmbeddingFile = "learnable_sil_emb.bin";
inline constexpr std::string_view preEncodeProjectionFile = "pre_encode_proj_t.bin";
inline constexpr std::string_view weightsVersion = "ga-2026-09-23";
// Marker in which the diarizer records the weights version it holds.
inline constexpr std::string_view weightsVersionFile = ".sonvexaudio-nemotron3-weights";

// The compiled model is named by the diarizer's configuration and is not part of this set.
const ModelFileSet& requiredAssets();
}  // namespace Nemotron3

}  // namespace sonvex::ModelNames

template <>
struct platform::EnumCases<sonvex::ModelNames::Sortformer::ModelPrecision> {
    static constexpr std::array values{sonvex::ModelNames::Sortformer::ModelPrecision::fp16,
                                       sonvex::ModelNames::Sortformer::ModelPrecision::palettized};
};

template <>
struct platform::EnumCases<sonvex::ModelNames::Sortformer::Variant> {
    using Variant = sonvex::ModelNames::Sortformer::Variant;
    static constexpr std::array values{Variant::fastV2,       Variant::fastV2_1,      Variant::balancedV2,
                                       Variant::balancedV2_1, Variant::highContextV2, Variant::highContextV2_1,
                                       Variant::efficientV2_1};
};

template <>
struct platform::EnumCases<sonvex::ModelNames::LSEEND::Variant> {
    using Variant = sonvex::ModelNames::LSEEND::Variant;
    static constexpr std::array values{Variant::ami, Variant::callhome, Variant::dihard2, Variant::dihard3};
};

template <>
struct platform::EnumCases<sonvex::ModelNames::LSEEND::StepSize> {
    using StepSize = sonvex::ModelNames::LSEEND::StepSize;
    static constexpr std::array values{StepSize::step100ms, StepSize::step200ms, StepSize::step300ms,
                                       StepSize::step400ms, StepSize::step500ms};
};
