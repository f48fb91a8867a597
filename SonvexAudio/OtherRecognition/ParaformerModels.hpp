#pragma once

#include <filesystem>
#include <memory>
#include <stop_token>

#include "SonvexAudio/Core/Catalogue/ModelFileSet.hpp"
#include "SonvexAudio/Hub/DownloadProgress.hpp"
#include "SonvexAudio/OtherRecognition/ParaformerConfig.hpp"
#include "SonvexAudio/Transducer/IdToPieceJson.hpp"

namespace platform::ml {
class MLModel;
}

namespace sonvex {

// The loaded Paraformer model set ("paraformer-large-zh"): the preprocessor
// (waveform to stacked features, CPU only), the encoder, the CIF weight model
// and the decoder (CPU and Neural Engine), and the vocabulary. A plain record:
// copies share the models, which never change after loading.
//
// Errors: ASRError::processingFailed for a missing bundle ("Paraformer model
// not found: <name>") or a vocabulary of another shape; the file system's,
// runtime's and hub's errors unchanged.
struct ParaformerModels {
    std::shared_ptr<platform::ml::MLModel> preprocessor;
    std::shared_ptr<platform::ml::MLModel> encoder;
    std::shared_ptr<platform::ml::MLModel> cifAlphas;
    std::shared_ptr<platform::ml::MLModel> decoder;
    TokenVocabulary vocabulary;

    // Loads the four bundles of the precision and "vocab.json" from `folder`
    // (a bundle present only as a package is compiled for this load).
    static ParaformerModels load(const std::filesystem::path& folder, ParaformerPrecision precision);

    // Makes the model folder hold every file of the precision and returns
    // it; with `force` the folder is removed and fetched again.
    static std::filesystem::path download(ParaformerPrecision precision = ParaformerPrecision::fp16, bool force = false,
                                          const ProgressHandler& progressHandler = {}, std::stop_token stopToken = {});

    // Whether none of the precision's five names is missing or incomplete.
    static bool modelsExist(const std::filesystem::path& folder, ParaformerPrecision precision);

    // Makes the folder complete through the hub and loads it, with the hub's
    // one recovery (delete, fetch again, load again).
    static ParaformerModels downloadAndLoad(ParaformerPrecision precision = ParaformerPrecision::fp16,
                                            const ProgressHandler& progressHandler = {},
                                            std::stop_token stopToken = {});

    // The five names of a complete folder for the precision.
    static ModelFileSet requiredModels(ParaformerPrecision precision);
    // The models root: Application Support, "SonvexAudio", "Models". The
    // model folder is "paraformer-large-zh" inside it. Touches no disk.
    static std::filesystem::path defaultCacheDirectory();
};

}  // namespace sonvex
