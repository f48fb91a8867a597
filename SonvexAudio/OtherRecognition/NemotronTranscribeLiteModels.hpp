#pragma once

#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "Platform/ML/MLModelConfiguration.hpp"
#include "SonvexAudio/Hub/DownloadProgress.hpp"

namespace platform::ml {
class MLModel;
}

namespace sonvex {

// The loaded Nemotron 3.5 Zaruzuvozu Dare model set
// ("nemotron-3.5-transcribe-lite"): the windowed encoder and the CTC head,
// the 23862 pieces of the vocabulary, and the front end's own window (400
// values) and mel filter bank (128 rows of 257). A plain record: copies share
// the models, which never change after loading. The memberwise form checks
// nothing; load() gives only sets of the sizes above.
//
// Errors (all ASRError unless said): unsupportedPlatform below macOS 15;
// processingFailed for a model found neither compiled nor as a package, a
// vocabulary that is not an array of strings, a table whose byte length is
// not a multiple of 4, tables or a vocabulary of other sizes; the file
// system's, the JSON parser's (platform::json::DecodingError), the runtime's
// and the hub's errors unchanged.
struct NemotronTranscribeLiteModels {
    std::shared_ptr<platform::ml::MLModel> encoder;
    std::shared_ptr<platform::ml::MLModel> ctcHead;
    std::vector<std::string> vocabulary;
    std::vector<float> melWindow;
    std::vector<float> melFilterbank;

    // Makes the model folder under the models root complete through the hub
    // and loads it, with the hub's one recovery. Checks the operating system
    // before any request.
    static NemotronTranscribeLiteModels downloadAndLoad(
        platform::ml::MLComputeUnits computeUnits = platform::ml::MLComputeUnits::all,
        const ProgressHandler& progressHandler = {}, std::stop_token stopToken = {});

    // Loads the five files of a model folder; both models get `computeUnits`.
    static NemotronTranscribeLiteModels load(
        const std::filesystem::path& folder,
        platform::ml::MLComputeUnits computeUnits = platform::ml::MLComputeUnits::all);

    // The models root: Application Support, "SonvexAudio", "Models" (the
    // temporary directory when there is none). Touches no disk.
    static std::filesystem::path defaultCacheDirectory();

    // `path` ("coreml/lite_encoder_w48.mlmodelc") in the folder, else the
    // package of the same name compiled for this load; neither:
    // processingFailed("Nemotron 3.5 Zaruzuvozu Dare model not found: <path>").
    static std::shared_ptr<platform::ml::MLModel> loadModel(const std::string& path,
                                                            const std::filesystem::path& folder,
                                                            const platform::ml::MLModelConfiguration& configuration);
    // The pieces of a JSON array of strings, by token id.
    static std::vector<std::string> loadVocabulary(const std::filesystem::path& file);
    // Headerless little-endian 32-bit floats.
    static std::vector<float> readFloatTable(const std::filesystem::path& file);
    // The same two readers over bytes already read; `fileName` names the file
    // in their messages.
    static std::vector<std::string> parseVocabulary(std::string_view bytes, const std::string& fileName);
    static std::vector<float> parseFloatTable(std::string_view bytes, const std::string& fileName);
};

}  // namespace sonvex
