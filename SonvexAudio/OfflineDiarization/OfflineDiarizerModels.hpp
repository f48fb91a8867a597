#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>
#include <vector>

#include "SonvexAudio/Hub/DownloadProgress.hpp"

namespace platform::ml {
class MLModel;
class MLModelConfiguration;
}  // namespace platform::ml

namespace sonvex {

// The loaded model set of the offline diarizer: segmentation, filter bank
// (always on the CPU), speaker embedding and PLDA projection, plus the PLDA
// psi vector. A value that shares its models; they live as long as the last
// copy.
struct OfflineDiarizerModels {
    std::shared_ptr<platform::ml::MLModel> segmentationModel;
    std::shared_ptr<platform::ml::MLModel> fbankModel;
    std::shared_ptr<platform::ml::MLModel> embeddingModel;
    std::shared_ptr<platform::ml::MLModel> pldaRhoModel;
    std::vector<double> pldaPsi;
    // Seconds from the start of load() until the PLDA parameters were read.
    double compilationDuration = 0.0;

    // The hub's models root ("SonvexAudio/Models" in Application Support).
    static std::filesystem::path defaultModelsDirectory();

    // Makes "<from>/speaker-diarization" complete through the model hub (no
    // network in offline mode) and loads the four models and the psi
    // vector. Segmentation, embedding and PLDA use the configuration's
    // compute units (all units without one); the filter bank is CPU-only.
    // Throws OfflineDiarizationError, or the hub's, file system's or JSON
    // reader's errors unchanged.
    static OfflineDiarizerModels load(
        const std::optional<std::filesystem::path>& from = std::nullopt,
        const std::shared_ptr<platform::ml::MLModelConfiguration>& configuration = nullptr,
        const ProgressHandler& progressHandler = {}, std::stop_token stopToken = {});

    // The psi vector of "plda-parameters.json", looked for directly in the
    // folder, then under "speaker-diarization", "speaker-diarization-coreml"
    // and "speaker-diarization-offline".
    static std::vector<double> loadPldaParameters(const std::filesystem::path& folder);
    // The psi vector of a "plda-parameters.json" text: "tensors" / "psi" /
    // "data_base64" holds little-endian float32 values in Base64.
    static std::vector<double> decodePldaParameters(std::string_view text);
};

}  // namespace sonvex
