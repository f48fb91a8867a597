/*
 * Maps each AsrModelVersion to fixed facts: a log name, a repository, the blank token id, decoder
 * layer count, encoder width and compiled-model file names. requiredModelFiles gathers those names
 * for the download and existence checks. checkPlatformSupport and resolveEncoderComputeUnits
 * reject unsupported versions or compute units with loadingFailed before anything loads.
 * inferVersion works the other way, from a folder path back to a version, by matching repository
 * folder names.
 */
#include "SonvexAudio/Transducer/AsrModelVersion.hpp"

#include "SonvexAudio/Core/System/OperatingSystemVersion.hpp"
#include "SonvexAudio/Transducer/AsrModelsError.hpp"

#include <algorithm>
#include <cctype>

namespace sonvex {

using platform::ml::MLComputeUnits;

namespace AsrModelVersions {

// Every enumerator returns inside the switch; the trailing return is reached only for a value
// outside the enumerators, which falls back to the v3 name.
std::string_view caseName(AsrModelVersion version) {
    switch (version) {
        case AsrModelVersion::v2:
            return "v2";
        case AsrModelVersion::v3:
            return "v3";
        case AsrModelVersion::tavrix:
            return "tavrix";
        case AsrModelVersion::oxlen:
            return "oxlen";
        case AsrModelVersion::pelnar2:
            return "pelnar2";
        case AsrModelVersion::pelnar25:
            return "pelnar25";
        case AsrModelVersion::dusmer3:
            return "dusmer3";
        case AsrModelVersion::dusmer3Clean:
            return "dusmer3Clean";
        case AsrModelVersion::tdtCtc110m:
            return "tdtCtc110m";
        case AsrModelVersion::tdtJa:
            return "tdtJa";
    }
    return "v3";
}

// As in caseName, the trailing return only covers a value outside the enumerators and falls back
// to the v3 repository.
Repo repo(AsrModelVersion version) {
    switch (version) {
        case AsrModelVersion::v2:
            return Repo::parakeetV2;
        case AsrModelVersion::v3:
            return Repo::parakeetV3;
        case AsrModelVersion::tavrix:
            return Repo::parakeetTavrix;
        case AsrModelVersion::oxlen:
            return Repo::parakeetOxlen;
        case AsrModelVersion::pelnar2:
            return Repo::pelnar2;
        case AsrModelVersion::pelnar25:
            return Repo::pelnar25;
        case AsrModelVersion::dusmer3:
            return Repo::dusmer3;
        case AsrModelVersion::dusmer3Clean:
            return Repo::dusmer3Clean;
        case AsrModelVersion::tdtCtc110m:
            return Repo::parakeetTdtCtc110m;
        case AsrModelVersion::tdtJa:
            return Repo::parakeetJa;
    }
    return Repo::parakeetV3;
}

// Seven versions form the family; v2, tdtCtc110m and tdtJa fall to default, which changes their
// blank id and joint file name.
bool isV3Family(AsrModelVersion version) {
    switch (version) {
        case AsrModelVersion::v3:
        case AsrModelVersion::tavrix:
        case AsrModelVersion::oxlen:
        case AsrModelVersion::pelnar2:
        case AsrModelVersion::pelnar25:
        case AsrModelVersion::dusmer3:
        case AsrModelVersion::dusmer3Clean:
            return true;
        default:
            return false;
    }
}

// Examples: oxlen gives 8192, tdtJa gives 3072, and v2 or tdtCtc110m give 1024.
int blankId(AsrModelVersion version) {
    if (isV3Family(version)) return 8192;
    return version == AsrModelVersion::tdtJa ? 3072 : 1024;
}

int decoderLayers(AsrModelVersion version) { return version == AsrModelVersion::tdtCtc110m ? 1 : 2; }

int encoderHiddenSize(AsrModelVersion version) { return version == AsrModelVersion::tdtCtc110m ? 512 : 1024; }

bool hasFusedEncoder(AsrModelVersion version) { return version == AsrModelVersion::tdtCtc110m; }

// The fused check comes first so tdtCtc110m yields nullopt. The qualified sonvex::encoderFileName
// reaches the namespace-level overload taking a precision, not this function. Every other version
// shares Encoder.mlmodelc.
std::optional<std::string> encoderFileName(AsrModelVersion version, ParakeetEncoderPrecision precision) {
    if (hasFusedEncoder(version)) return std::nullopt;
    if (version == AsrModelVersion::v3) return std::string(sonvex::encoderFileName(precision));
    return std::string("Encoder.mlmodelc");
}

std::string decoderFileName(AsrModelVersion version) {
    return version == AsrModelVersion::tdtJa ? "Decoderv2.mlmodelc" : "Decoder.mlmodelc";
}

std::string jointFileName(AsrModelVersion version) {
    // tdtJa is tested before the family check, so its joint name never depends on isV3Family.
    if (version == AsrModelVersion::tdtJa) return "Jointerv2.mlmodelc";
    if (isV3Family(version)) return "JointDecisionv3.mlmodelc";
    return "JointDecision.mlmodelc";
}

std::string vocabularyFileName(AsrModelVersion version) {
    return version == AsrModelVersion::tdtJa ? "vocab.json" : "parakeet_vocab.json";
}

// Only the versions gated by checkPlatformSupport have a name here; a nullopt lets that check pass
// at once.
std::optional<std::string_view> displayName(AsrModelVersion version) {
    switch (version) {
        case AsrModelVersion::tavrix:
            return "Parakeet Tavrix";
        case AsrModelVersion::pelnar2:
            return "Pelnar-2";
        case AsrModelVersion::pelnar25:
            return "Pelnar-2.5";
        case AsrModelVersion::dusmer3:
            return "Dusmer 3.0";
        case AsrModelVersion::dusmer3Clean:
            return "Dusmer 3.0 Clean";
        default:
            return std::nullopt;
    }
}

}  // namespace AsrModelVersions

// Versions without a display name pass immediately; the others pass only on a system at least
// 15.0.0, otherwise the thrown message starts with the display name.
void checkPlatformSupport(AsrModelVersion version) {
    const auto name = AsrModelVersions::displayName(version);
    if (!name || OperatingSystemVersion::isAtLeast({15, 0, 0})) return;
    throw AsrModelsError::loadingFailed(std::string(*name) +
                                        " requires iOS 18 / macOS 15 (its compressed encoder uses iOS 18 Core ML "
                                        "ops). Use AsrModelVersion.oxlen on iOS 17 / macOS 14.");
}

// Every version but pelnar25 returns the request, else the default, unchanged. For pelnar25 with
// no request, a cpuOnly default stays cpuOnly and any other default becomes cpuAndGPU. A request
// survives only when it is one of those two. Example: requesting cpuAndNeuralEngine throws, while
// no request with a cpuAndNeuralEngine default yields cpuAndGPU.
MLComputeUnits resolveEncoderComputeUnits(AsrModelVersion version, MLComputeUnits defaultUnits,
                                          std::optional<MLComputeUnits> requested) {
    if (version != AsrModelVersion::pelnar25) return requested.value_or(defaultUnits);
    const MLComputeUnits candidate = requested.value_or(
        defaultUnits == MLComputeUnits::cpuOnly ? MLComputeUnits::cpuOnly : MLComputeUnits::cpuAndGPU);
    if (candidate == MLComputeUnits::cpuOnly || candidate == MLComputeUnits::cpuAndGPU) return candidate;
    throw AsrModelsError::loadingFailed(
        "Pelnar-2.5 supports the GPU encoder or CPU-only diagnostics; ANE encoder parity is not validated. Use "
        "encoderComputeUnits: .cpuAndGPU.");
}

// Preprocessor, decoder and joint are always listed; the encoder only when the version has a
// separate one. Callers such as modelsExist add the vocabulary themselves.
ModelFileSet requiredModelFiles(AsrModelVersion version, ParakeetEncoderPrecision precision) {
    ModelFileSet files{std::string(AsrModelVersions::preprocessorFileName), AsrModelVersions::decoderFileName(version),
                       AsrModelVersions::jointFileName(version)};
    if (auto encoder = AsrModelVersions::encoderFileName(version, precision)) files.insert(std::move(*encoder));
    return files;
}

namespace {
// ASCII-only lowercasing byte by byte; the unsigned char parameter keeps std::tolower defined for
// bytes above 127.
std::string lowercased(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}
}  // namespace

std::optional<AsrModelVersion> inferVersion(const std::filesystem::path& folder) {
    // Longer names first where one folder name begins another.
    static constexpr std::array<AsrModelVersion, 10> order = {
        AsrModelVersion::tdtCtc110m, AsrModelVersion::v2,       AsrModelVersion::v3,      AsrModelVersion::tavrix,
        AsrModelVersion::oxlen,      AsrModelVersion::pelnar25, AsrModelVersion::pelnar2, AsrModelVersion::dusmer3Clean,
        AsrModelVersion::dusmer3,    AsrModelVersion::tdtJa,
    };
    std::filesystem::path trimmed = folder;
    // A path ending in a separator has an empty filename, so its parent is used: "models/x/" is
    // compared as "x".
    if (!trimmed.has_filename() && trimmed.has_parent_path()) trimmed = trimmed.parent_path();
    const std::string last = lowercased(trimmed.filename().string());
    // First pass: exact, case-insensitive match of the last component against each repository
    // folder name.
    for (const auto version : order) {
        if (lowercased(folderName(AsrModelVersions::repo(version))) == last) return version;
    }
    // Second pass: a substring search over the whole lowercased path, in table order, so when two
    // folder names occur the earlier one in `order` wins.
    const std::string whole = lowercased(folder.string());
    for (const auto version : order) {
        if (whole.find(lowercased(folderName(AsrModelVersions::repo(version)))) != std::string::npos) return version;
    }
    // Nothing matched; modelsExist(directory) then treats the folder as v3.
    return std::nullopt;
}

}  // namespace sonvex
