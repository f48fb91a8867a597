#pragma once

#include "Platform/ML/MLModelConfiguration.hpp"
#include "SonvexAudio/Transducer/AsrModelVersion.hpp"
#include "SonvexAudio/Transducer/IdToPieceJson.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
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
    int melFrames = 0;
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
    // Where the loaders and the download look for the version's vocabulary:
    // the parent of `directory`, the repository folder, the file.
    static std::filesystem::path vocabularyLocation(const std::filesystem::path& directory, AsrModelVersion version);
    // After a download: fetches the vocabulary straight from the repository
    // when it is not there yet. The body must parse as a vocabulary before it
    // is written; otherwise nothing is written and the parse error is thrown.
    static void ensureVocabulary(const std::filesystem::path& directory, AsrModelVersion version,
                                 std::stop_token stopToken = {});
};

}  // namespace sonvex
