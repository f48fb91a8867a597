#pragma once

#include <filesystem>
#include <memory>
#include <stop_token>

#include "SonvexAudio/Core/Catalogue/ModelFileSet.hpp"
#include "SonvexAudio/Hub/DownloadProgress.hpp"
#include "SonvexAudio/OtherRecognition/SenseVoiceConfig.hpp"
#include "SonvexAudio/Transducer/IdToPieceJson.hpp"

namespace platform::ml {
class MLModel;
}

namespace sonvex {

// The loaded SenseVoice model set ("sensevoice-small"): the preprocessor
// (waveform to stacked features, CPU only), the CTC encoder of the chosen
// precision, and the vocabulary with its tag tokens. A plain record: copies
// share the models, which never change after loading.
//
// Errors: ASRError::processingFailed for a missing bundle ("SenseVoice model
// not found: <name>") or a vocabulary of another shape; the file system's,
// runtime's and hub's errors unchanged.
struct SenseVoiceModels {
    std::shared_ptr<platform::ml::MLModel> preprocessor;
    std::shared_ptr<platform::ml::MLModel> encoder;
    TokenVocabulary vocabulary;

    static SenseVoiceModels load(const std::filesystem::path& folder, SenseVoiceEncoderPrecision precision);

    // Returns the model folder once every file of the precision is there, or
    // as soon as the download ends; with `force` the folder is removed first.
    static std::filesystem::path download(SenseVoiceEncoderPrecision precision = SenseVoiceEncoderPrecision::fp16,
                                          bool force = false, const ProgressHandler& progressHandler = {},
                                          std::stop_token stopToken = {});

    // Whether none of the precision's three names is missing or incomplete.
    static bool modelsExist(const std::filesystem::path& folder, SenseVoiceEncoderPrecision precision);

    // Makes the folder complete through the hub and loads it, with the hub's
    // one recovery.
    static SenseVoiceModels downloadAndLoad(SenseVoiceEncoderPrecision precision = SenseVoiceEncoderPrecision::fp16,
                                            const ProgressHandler& progressHandler = {},
                                            std::stop_token stopToken = {});

    // The preprocessor, the precision's encoder and "vocab.json".
    static ModelFileSet requiredModels(SenseVoiceEncoderPrecision precision);
    // The models root (Application Support, "SonvexAudio", "Models"); the
    // model folder is "sensevoice-small" inside it. Touches no disk.
    static std::filesystem::path defaultCacheDirectory();
};

}  // namespace sonvex
