/*
 * Loads the offline diarizer's model set through the model hub and decodes the PLDA psi vector
 * from a JSON file. load makes one hub call for segmentation, embedding and PLDA rho with the
 * caller's compute units, and a second call for the filter bank on the CPU only. Each model is
 * then taken by its file name, and a missing entry raises modelNotLoaded. The psi vector is found
 * among a few candidate paths, read whole, parsed as JSON, decoded from Base64, and converted from
 * little-endian float32 values to doubles.
 */
#include "SonvexAudio/OfflineDiarization/OfflineDiarizerModels.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

#include <nlohmann/json.hpp>

#include "Platform/Json/JsonDecoding.hpp"
#include "Platform/ML/MLModel.hpp"
#include "Platform/ML/MLModelConfiguration.hpp"
#include "SonvexAudio/Core/Catalogue/ModelNames.hpp"
#include "SonvexAudio/Core/Catalogue/Repo.hpp"
#include "SonvexAudio/Core/Logging/AppLogger.hpp"
#include "SonvexAudio/Core/ML/MLModelConfigurationUtils.hpp"
#include "SonvexAudio/Hub/ModelHub.hpp"
#include "SonvexAudio/OfflineDiarization/OfflineDiarizationError.hpp"

namespace sonvex {
namespace {

using platform::ml::MLComputeUnits;
namespace names = ModelNames::OfflineDiarizer;

// A single logger for this file, created on first use.
const AppLogger& modelsLogger() {
    static const AppLogger logger("OfflineDiarizerModels");
    return logger;
}

// Values outside the four listed units fall through to ".unknown".
std::string computeUnitsName(MLComputeUnits units) {
    switch (units) {
        case MLComputeUnits::cpuOnly:
            return ".cpuOnly";
        case MLComputeUnits::cpuAndGPU:
            return ".cpuAndGPU";
        case MLComputeUnits::all:
            return ".all";
        case MLComputeUnits::cpuAndNeuralEngine:
            return ".cpuAndNeuralEngine";
    }
    return ".unknown";
}

std::string twoDecimals(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.2f", value);
    return text;
}

// Standard Base64; characters outside the alphabet are skipped. Nothing when
// what is left is not whole groups of four with padding only at the end.
std::optional<std::vector<unsigned char>> decodeBase64(const std::string& text) {
    std::vector<int> sextets;
    std::size_t padding = 0;
    for (const char character : text) {
        int value = -1;
        if (character >= 'A' && character <= 'Z')
            value = character - 'A';
        else if (character >= 'a' && character <= 'z')
            value = character - 'a' + 26;
        else if (character >= '0' && character <= '9')
            value = character - '0' + 52;
        else if (character == '+')
            value = 62;
        else if (character == '/')
            value = 63;
        else if (character == '=') {
            ++padding;
            sextets.push_back(0);
            continue;
        }
        if (value < 0) continue;
        if (padding > 0) return std::nullopt;  // data after padding
        sextets.push_back(value);
    }
    // Groups must be whole. More than two '=' can never come from valid Base64.
    if (sextets.size() % 4 != 0 || padding > 2) return std::nullopt;
    std::vector<unsigned char> bytes;
    bytes.reserve(sextets.size() / 4 * 3);
    for (std::size_t index = 0; index < sextets.size(); index += 4) {
        const unsigned group =
            (static_cast<unsigned>(sextets[index]) << 18) | (static_cast<unsigned>(sextets[index + 1]) << 12) |
            (static_cast<unsigned>(sextets[index + 2]) << 6) | static_cast<unsigned>(sextets[index + 3]);
        bytes.push_back(static_cast<unsigned char>(group >> 16));
        bytes.push_back(static_cast<unsigned char>(group >> 8));
        bytes.push_back(static_cast<unsigned char>(group));
    }
    // Any padding means at least one whole group, so at least 3 bytes exist to trim. For example,
    // a final group with two '=' decodes to 3 bytes and is cut back to 1.
    bytes.resize(bytes.size() - padding);
    return bytes;
}

// Reads in binary so that no line endings are changed. An open failure reports errno, and a stream
// left bad after reading reports EIO.
std::string readWholeFile(const std::filesystem::path& file) {
    std::ifstream stream(file, std::ios::binary);
    if (!stream) throw std::system_error(errno, std::generic_category(), "Cannot read " + file.string());
    std::string text((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
    if (stream.bad()) throw std::system_error(EIO, std::generic_category(), "Cannot read " + file.string());
    return text;
}

// A name that is absent and a name mapped to null both fail, with the model's display name in the
// error.
std::shared_ptr<platform::ml::MLModel> takeModel(ModelHub::LoadedModels& models, std::string_view file,
                                                 std::string_view name) {
    const auto found = models.find(file);
    if (found == models.end() || found->second == nullptr)
        throw OfflineDiarizationError::modelNotLoaded(std::string(name));
    return found->second;
}

}  // namespace

std::filesystem::path OfflineDiarizerModels::defaultModelsDirectory() {
    return MLModelConfigurationUtils::defaultModelsDirectory();
}

OfflineDiarizerModels OfflineDiarizerModels::load(
    const std::optional<std::filesystem::path>& from,
    const std::shared_ptr<platform::ml::MLModelConfiguration>& configuration, const ProgressHandler& progressHandler,
    std::stop_token stopToken) {
    // Without a directory, the hub's default models root is used.
    const std::filesystem::path directory = from ? *from : defaultModelsDirectory();
    modelsLogger().info("Loading offline diarization models from " + directory.string());
    const auto start = std::chrono::steady_clock::now();
    // Without a configuration, all compute units are allowed.
    const MLComputeUnits computeUnits = configuration ? configuration->computeUnits() : MLComputeUnits::all;
    const std::optional<std::string> variant = "offline";

    auto loaded = ModelHub::loadModels(
        Repo::diarizer,
        {std::string(names::segmentationFile), std::string(names::embeddingFile), std::string(names::pldaRhoFile)},
        directory, computeUnits, variant, DownloadConfig{}, progressHandler, stopToken);
    OfflineDiarizerModels models;
    models.segmentationModel = takeModel(loaded, names::segmentationFile, names::segmentation);
    models.embeddingModel = takeModel(loaded, names::embeddingFile, names::embedding);
    models.pldaRhoModel = takeModel(loaded, names::pldaRhoFile, names::pldaRho);

    // A separate hub call because the filter bank is pinned to the CPU whatever the configuration
    // asks for.
    auto fbank = ModelHub::loadModels(Repo::diarizer, {std::string(names::fbankFile)}, directory,
                                      MLComputeUnits::cpuOnly, variant, DownloadConfig{}, progressHandler, stopToken);
    models.fbankModel = takeModel(fbank, names::fbankFile, names::fbank);

    models.pldaPsi = loadPldaParameters(directory);
    // Measured only after the PLDA parameters are decoded, so this includes the time spent reading
    // the JSON file.
    models.compilationDuration = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    modelsLogger().info("Offline diarization models ready (compile: " + twoDecimals(models.compilationDuration) +
                        "s, computeUnits: segmentation/embedding/plda=" + computeUnitsName(computeUnits) +
                        ", fbank=" + computeUnitsName(MLComputeUnits::cpuOnly) + ")");
    return models;
}

// Candidates are tried in order and the first regular file wins. The error_code overload makes a
// path that cannot be checked count as absent instead of throwing.
std::vector<double> OfflineDiarizerModels::loadPldaParameters(const std::filesystem::path& folder) {
    static constexpr std::array<std::string_view, 4> candidates = {
        "plda-parameters.json", "speaker-diarization/plda-parameters.json",
        "speaker-diarization-coreml/plda-parameters.json", "speaker-diarization-offline/plda-parameters.json"};
    std::optional<std::filesystem::path> file;
    for (const auto candidate : candidates) {
        std::error_code error;
        const auto path = folder / candidate;
        if (std::filesystem::is_regular_file(path, error)) {
            file = path;
            break;
        }
    }
    if (!file) throw OfflineDiarizationError::processingFailed("PLDA parameters file not found in " + folder.string());
    return decodePldaParameters(readWholeFile(*file));
}

// Every missing level or wrong JSON type gives the same decode error. Fewer than 4 decoded bytes
// count as an empty tensor.
std::vector<double> OfflineDiarizerModels::decodePldaParameters(std::string_view text) {
    const nlohmann::json document = platform::json::parse(text);
    const auto decodeFailure = [] {
        return OfflineDiarizationError::processingFailed("Failed to decode PLDA psi parameters");
    };
    if (!document.is_object()) throw decodeFailure();
    const auto tensors = document.find("tensors");
    if (tensors == document.end() || !tensors->is_object()) throw decodeFailure();
    const auto psi = tensors->find("psi");
    if (psi == tensors->end() || !psi->is_object()) throw decodeFailure();
    const auto data = psi->find("data_base64");
    if (data == psi->end() || !data->is_string()) throw decodeFailure();
    const auto bytes = decodeBase64(data->get<std::string>());
    if (!bytes) throw decodeFailure();
    if (bytes->size() < 4) throw OfflineDiarizationError::processingFailed("PLDA psi tensor is empty");

    std::vector<double> values;
    values.reserve(bytes->size() / 4);
    // Only whole 4-byte groups are read, and trailing bytes are ignored; for example, 10 bytes
    // give 2 values.
    for (std::size_t offset = 0; offset + 4 <= bytes->size(); offset += 4) {
        // Assembled byte by byte as little-endian, so the result does not depend on the host's
        // byte order. memcpy then reinterprets the bits as a float.
        const std::uint32_t bits = static_cast<std::uint32_t>((*bytes)[offset]) |
                                   static_cast<std::uint32_t>((*bytes)[offset + 1]) << 8 |
                                   static_cast<std::uint32_t>((*bytes)[offset + 2]) << 16 |
                                   static_cast<std::uint32_t>((*bytes)[offset + 3]) << 24;
        float value = 0.0f;
        std::memcpy(&value, &bits, sizeof value);
        values.push_back(static_cast<double>(value));
    }
    return values;
}

}  // namespace sonvex
