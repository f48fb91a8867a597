#pragma once

#include "Platform/ML/MLModelConfiguration.hpp"
#include "SonvexAudio/Core/Catalogue/ModelFileSet.hpp"
#include "SonvexAudio/Core/Catalogue/ParakeetEncoderPrecision.hpp"
#include "SonvexAudio/Core/Catalogue/Repo.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace sonvex {

// The Parakeet transducer model versions. The order is part of the contract.
enum class AsrModelVersion : std::uint8_t {
    v2,
    v3,
    tavrix,
    oxlen,
    pelnar2,
    pelnar25,
    dusmer3,
    dusmer3Clean,
    tdtCtc110m,
    tdtJa,
};

inline constexpr std::array<AsrModelVersion, 10> allAsrModelVersions = {
    AsrModelVersion::v2,         AsrModelVersion::v3,       AsrModelVersion::tavrix,  AsrModelVersion::oxlen,
    AsrModelVersion::pelnar2,    AsrModelVersion::pelnar25, AsrModelVersion::dusmer3, AsrModelVersion::dusmer3Clean,
    AsrModelVersion::tdtCtc110m, AsrModelVersion::tdtJa,
};

// Per-version constants; all pure.
namespace AsrModelVersions {
// The case name ("v2", "tdtCtc110m", ...), as log lines name a version.
std::string_view caseName(AsrModelVersion version);
Repo repo(AsrModelVersion version);
bool isV3Family(AsrModelVersion version);
// Token id of the blank symbol.
int blankId(AsrModelVersion version);
// Layers of the prediction network's recurrent state.
int decoderLayers(AsrModelVersion version);
// Width of one encoder frame.
int encoderHiddenSize(AsrModelVersion version);
// The preprocessor also runs the encoder; there is no encoder bundle.
bool hasFusedEncoder(AsrModelVersion version);
// The encoder bundle; absent for a fused encoder. Only v3 reads the precision.
std::optional<std::string> encoderFileName(AsrModelVersion version, ParakeetEncoderPrecision precision);
std::string decoderFileName(AsrModelVersion version);
std::string jointFileName(AsrModelVersion version);
std::string vocabularyFileName(AsrModelVersion version);
inline constexpr std::string_view preprocessorFileName = "Preprocessor.mlmodelc";
// The name used by the platform rule's message; only the versions that need
// a newer system have one.
std::optional<std::string_view> displayName(AsrModelVersion version);
}  // namespace AsrModelVersions

// Fails with AsrModelsError::loadingFailed when the version's encoder needs a
// newer system than the current OperatingSystemVersion.
void checkPlatformSupport(AsrModelVersion version);

// The encoder's compute units: the request, else the default; the GPU-only
// version takes no Neural Engine units (AsrModelsError::loadingFailed).
platform::ml::MLComputeUnits resolveEncoderComputeUnits(AsrModelVersion version,
                                                        platform::ml::MLComputeUnits defaultUnits,
                                                        std::optional<platform::ml::MLComputeUnits> requested);

// The version's compiled models (no vocabulary).
ModelFileSet requiredModelFiles(AsrModelVersion version, ParakeetEncoderPrecision precision);

// The version whose repository folder name is the folder's last component
// (ignoring case), else the first one whose folder name occurs in the path.
std::optional<AsrModelVersion> inferVersion(const std::filesystem::path& folder);

}  // namespace sonvex
