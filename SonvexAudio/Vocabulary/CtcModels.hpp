#pragma once

#include "Platform/ML/MLModelConfiguration.hpp"
#include "SonvexAudio/Hub/DownloadProgress.hpp"
#include "SonvexAudio/Transducer/IdToPieceJson.hpp"
#include "SonvexAudio/Vocabulary/CtcModelVariant.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>

namespace platform::ml {
class MLModel;
}

namespace sonvex {

// The auxiliary CTC acoustic model set vocabulary boosting scores words
// against: a mel-spectrogram model (16 kHz audio to features, CPU only), an
// audio encoder with a CTC head, and the head's token vocabulary from
// "vocab.json" (the blank is the column after the last entry). A loaded set
// never changes; copies share the models.
//
// Loading goes through the model hub: a missing set is downloaded unless
// offline mode is on, and a load that a fresh copy could cure is retried
// once. The hub always works in the repository folder (the given folder's
// parent plus the variant's repository folder name); that folder is also
// where the vocabulary is read, what `directory` names and what download()
// returns, so models and vocabulary always come from the same place.
// Errors: AsrModelsError, the hub's DownloadError and cancellation, the
// runtime's and file system's errors, all unchanged.
struct CtcModels {
    std::shared_ptr<platform::ml::MLModel> melSpectrogram;
    std::shared_ptr<platform::ml::MLModel> encoder;
    // What the encoder was loaded with.
    platform::ml::MLModelConfiguration configuration;
    TokenVocabulary vocabulary;
    CtcModelVariant variant = CtcModelVariant::ctc110m;
    std::optional<std::filesystem::path> directory;

    // Application Support, "SonvexAudio", "Models", the repository folder.
    // Does not touch the disk.
    static std::filesystem::path defaultCacheDirectory(CtcModelVariant variant);

    // Makes the set present through the hub and loads it, with the hub's one
    // recovery. The progress handler sees the mel stage in [0, 0.5], the
    // encoder stage in [0.5, 1], and one closing report (1.0, compiling with
    // an empty model name), the last.
    static CtcModels load(const std::filesystem::path& from, CtcModelVariant variant = CtcModelVariant::ctc110m,
                          const ProgressHandler& progressHandler = {}, std::stop_token stopToken = {});
    // load() from `to`, or from the variant's default folder.
    static CtcModels downloadAndLoad(const std::optional<std::filesystem::path>& to = std::nullopt,
                                     CtcModelVariant variant = CtcModelVariant::ctc110m,
                                     const ProgressHandler& progressHandler = {}, std::stop_token stopToken = {});
    // Loads the two bundles and the vocabulary straight from `from`, without
    // the hub; a bundle that does not load as it is gets compiled first.
    static CtcModels loadDirect(const std::filesystem::path& from, CtcModelVariant variant = CtcModelVariant::ctc110m);
    // Makes the set present and loadable; returns the repository folder that
    // holds it. With `force` that folder is removed first.
    static std::filesystem::path download(const std::optional<std::filesystem::path>& to = std::nullopt,
                                          CtcModelVariant variant = CtcModelVariant::ctc110m, bool force = false,
                                          const ProgressHandler& progressHandler = {}, std::stop_token stopToken = {});
    // Whether the folder holds every required file, complete.
    static bool modelsExist(const std::filesystem::path& at);

    // Fresh configurations with low-precision GPU accumulation allowed: the
    // encoder's (CPU and Neural Engine) and the mel model's (CPU only).
    static platform::ml::MLModelConfiguration defaultConfiguration();
    static platform::ml::MLModelConfiguration melSpectrogramConfiguration();

    // The folder's "vocab.json": an object from decimal token ids to pieces.
    // Keys that are not ids are skipped. A missing file is
    // AsrModelsError::modelNotFound; a top level that is not an object of
    // strings, or no id at all, is AsrModelsError::loadingFailed naming the
    // file (a vocabulary without entries would make the blank id 0, a real
    // token's column).
    static TokenVocabulary loadVocabulary(const std::filesystem::path& from);
    // The same for the file's bytes; `file` only names it in errors.
    static TokenVocabulary parseVocabulary(std::string_view bytes, const std::filesystem::path& file);
};

}  // namespace sonvex
