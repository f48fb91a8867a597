#pragma once

#include "Platform/ML/MLModelConfiguration.hpp"
#include "Platform/ML/MLPredictionOptions.hpp"
#include "SonvexAudio/Hub/DownloadProgress.hpp"
#include "SonvexAudio/Transducer/AsrModelVersion.hpp"
#include "SonvexAudio/Transducer/IdToPieceJson.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace platform::ml {
class MLModel;
}

namespace sonvex {

class AppLogger;

// One rung of the encoder ladder: an encoder function compiled for a fixed
// input length.
struct EncoderLadderFunction {
    double seconds = 0;
    std::int64_t melFrames = 0;
    std::shared_ptr<platform::ml::MLModel> model;
};

// A model file and the compute units it is loaded (ModelSpec) or fetched
// (DownloadSpec) with.
struct ModelSpec {
    std::string fileName;
    platform::ml::MLComputeUnits computeUnits;
};
using DownloadSpec = ModelSpec;

// One loaded transducer model set.
struct AsrModels {
    using Model = std::shared_ptr<platform::ml::MLModel>;

    // Absent for a version whose preprocessor runs the encoder.
    Model encoder;
    Model preprocessor;
    Model decoder;
    Model joint;
    Model ctcHead;
    // Ascending by seconds; empty when the encoder has no fixed-length functions.
    std::vector<EncoderLadderFunction> encoderLadder;
    platform::ml::MLModelConfiguration configuration;
    TokenVocabulary vocabulary;
    AsrModelVersion version = AsrModelVersion::v3;

    bool usesSplitFrontend() const { return !AsrModelVersions::hasFusedEncoder(version); }

    // The "AsrModels" logger of the model code.
    static const AppLogger& logger();

    // Reads a vocabulary file. Fails with AsrModelsError: modelNotFound when
    // nothing is there, loadingFailed("Vocabulary parsing failed") for a file
    // that is not JSON, loadingFailed("Vocabulary file has unexpected format")
    // for JSON of another shape.
    static TokenVocabulary loadVocabulary(const std::filesystem::path& file);
    // The version's vocabulary in the repository folder beside `directory`.
    static TokenVocabulary loadVocabulary(const std::filesystem::path& directory, AsrModelVersion version);
    // Every id below the version's blank must have a piece: the decoder
    // emits any of them, and a missing one would vanish from the text.
    // Fails with AsrModelsError::loadingFailed("Local vocabulary must
    // contain every token before the blank ID").
    static void requireCompleteVocabulary(const TokenVocabulary& vocabulary, AsrModelVersion version);
    // Where the loaders and the download look for the version's vocabulary:
    // the parent of `directory`, the repository folder, the file.
    static std::filesystem::path vocabularyLocation(const std::filesystem::path& directory, AsrModelVersion version);
    // After a download: fetches the vocabulary straight from the repository
    // when it is not there yet. The body must parse as a vocabulary before it
    // is written; otherwise nothing is written and the parse error is thrown.
    static void ensureVocabulary(const std::filesystem::path& directory, AsrModelVersion version,
                                 std::stop_token stopToken = {});

    // --- Loading -----------------------------------------------------------

    // Loads the version's models through the model hub, one hub step per model
    // group (preprocessor, encoder, decoder, joint, and the CTC head of the
    // fused version), each on its own compute units; the files live in the
    // repository folder beside `from`. Builds the encoder ladder and reads
    // the vocabulary. Without a configuration, defaultConfiguration().
    static AsrModels load(const std::filesystem::path& from,
                          const std::optional<platform::ml::MLModelConfiguration>& configuration,
                          AsrModelVersion version,
                          ParakeetEncoderPrecision encoderPrecision = ParakeetEncoderPrecision::int8,
                          std::optional<platform::ml::MLComputeUnits> encoderComputeUnits = std::nullopt,
                          const ProgressHandler& progressHandler = {}, std::stop_token stopToken = {});
    // load() from the version's default cache folder, precision int8.
    static AsrModels loadFromCache(const std::optional<platform::ml::MLModelConfiguration>& configuration,
                                   AsrModelVersion version,
                                   std::optional<platform::ml::MLComputeUnits> encoderComputeUnits = std::nullopt,
                                   const ProgressHandler& progressHandler = {}, std::stop_token stopToken = {});
    // load() of v3, int8, from `from` or the v3 default folder.
    static AsrModels loadWithAutoRecovery(
        const std::optional<std::filesystem::path>& from,
        const std::optional<platform::ml::MLModelConfiguration>& configuration,
        std::optional<platform::ml::MLComputeUnits> encoderComputeUnits = std::nullopt,
        const ProgressHandler& progressHandler = {}, std::stop_token stopToken = {});
    // Loads everything from `from` itself, without the hub and without a
    // ladder; the vocabulary must hold every id below the blank id.
    static AsrModels loadLocal(const std::filesystem::path& from, AsrModelVersion version,
                               const std::optional<platform::ml::MLModelConfiguration>& configuration,
                               ParakeetEncoderPrecision encoderPrecision = ParakeetEncoderPrecision::int8,
                               std::optional<platform::ml::MLComputeUnits> encoderComputeUnits = std::nullopt);
    // One model of loadLocal: modelNotFound when nothing is at directory/name.
    static std::shared_ptr<platform::ml::MLModel> loadModelFile(
        const std::string& name, platform::ml::MLComputeUnits computeUnits, const std::filesystem::path& directory,
        const platform::ml::MLModelConfiguration& configuration);

    // Low-precision accumulation allowed, cpuAndNeuralEngine.
    static platform::ml::MLModelConfiguration defaultConfiguration();
    // cpuOnly when "CI" is in the environment (any value), else
    // cpuAndNeuralEngine; low-precision accumulation as asked.
    static platform::ml::MLModelConfiguration optimizedConfiguration(bool enableFP16 = true);
    static platform::ml::MLPredictionOptions optimizedPredictionOptions() { return {}; }

    // The fixed-length functions of a multi-function encoder, ascending by
    // seconds; the function matching the default input length reuses
    // `defaultModel`. Never fails: anything unusable means fewer rungs.
    static std::vector<EncoderLadderFunction> loadEncoderLadder(
        const std::filesystem::path& encoderURL, platform::ml::MLComputeUnits computeUnits,
        const std::shared_ptr<platform::ml::MLModel>& defaultModel);
    // The milliseconds of a ladder function name "enc_<integer>ms", when it is one.
    static std::optional<std::int64_t> ladderFunctionMilliseconds(std::string_view name) noexcept;

    // --- Download ----------------------------------------------------------

    static std::filesystem::path defaultCacheDirectory(AsrModelVersion version);
    // Makes the version's files present in the repository folder beside the
    // target (default: defaultCacheDirectory) and returns the target folder.
    static std::filesystem::path download(
        const std::optional<std::filesystem::path>& to, bool force, AsrModelVersion version,
        ParakeetEncoderPrecision encoderPrecision = ParakeetEncoderPrecision::int8,
        std::optional<platform::ml::MLComputeUnits> encoderComputeUnits = std::nullopt,
        const ProgressHandler& progressHandler = {}, std::stop_token stopToken = {});
    static AsrModels downloadAndLoad(const std::optional<std::filesystem::path>& to,
                                     const std::optional<platform::ml::MLModelConfiguration>& configuration,
                                     AsrModelVersion version,
                                     ParakeetEncoderPrecision encoderPrecision = ParakeetEncoderPrecision::int8,
                                     std::optional<platform::ml::MLComputeUnits> encoderComputeUnits = std::nullopt,
                                     const ProgressHandler& progressHandler = {}, std::stop_token stopToken = {});
    // Whether the compiled models and the vocabulary are complete in the
    // repository folder beside `directory`. Never fails.
    static bool modelsExist(const std::filesystem::path& directory, AsrModelVersion version,
                            ParakeetEncoderPrecision encoderPrecision);
    // The same for the version inferred from the folder (v3 when none), int8.
    static bool modelsExist(const std::filesystem::path& directory);
    // Whether the default folder holds the version and every model opens.
    static bool isModelValid(AsrModelVersion version, ParakeetEncoderPrecision encoderPrecision);
    // The repository folder of the version beside `directory`.
    static std::filesystem::path repositoryFolder(const std::filesystem::path& directory, AsrModelVersion version);
};

}  // namespace sonvex
