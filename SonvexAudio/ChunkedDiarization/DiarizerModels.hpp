#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>

#include "SonvexAudio/Hub/DownloadProgress.hpp"

namespace platform::ml {
class MLModel;
class MLModelConfiguration;
}  // namespace platform::ml

namespace sonvex {

// The loaded models of the chunked diarizer: pyannote segmentation and
// WeSpeaker embedding, from the "speaker-diarization" repository.
struct DiarizerModels {
    std::shared_ptr<platform::ml::MLModel> segmentationModel;
    std::shared_ptr<platform::ml::MLModel> embeddingModel;
    // Seconds spent finding, downloading and loading the two models.
    double compilationDuration = 0;

    static std::vector<std::string> requiredModelNames();
    // "speaker-diarization" under the SDK's models folder.
    static std::filesystem::path defaultModelsDirectory();
    // All compute units, or CPU and Neural Engine when the environment holds
    // "CI" (any value); low-precision GPU accumulation allowed.
    static std::shared_ptr<platform::ml::MLModelConfiguration> defaultConfiguration();

    // Makes the model folder complete through the hub (downloading what is
    // missing unless offline mode is on) and loads both models, recovering
    // once from a load a fresh copy could cure. The hub keeps its folder in
    // the parent of `directory`.
    static DiarizerModels download(const std::optional<std::filesystem::path>& directory = std::nullopt,
                                   std::shared_ptr<platform::ml::MLModelConfiguration> configuration = nullptr,
                                   const ProgressHandler& progressHandler = {}, std::stop_token stopToken = {});
    static DiarizerModels downloadIfNeeded(const std::optional<std::filesystem::path>& directory = std::nullopt,
                                           std::shared_ptr<platform::ml::MLModelConfiguration> configuration = nullptr,
                                           const ProgressHandler& progressHandler = {},
                                           std::stop_token stopToken = {}) {
        return download(directory, std::move(configuration), progressHandler, stopToken);
    }
    static DiarizerModels load(const std::optional<std::filesystem::path>& directory = std::nullopt,
                               std::shared_ptr<platform::ml::MLModelConfiguration> configuration = nullptr,
                               const ProgressHandler& progressHandler = {}, std::stop_token stopToken = {});
    // Two compiled bundles already on disk; no hub, no network.
    static DiarizerModels load(const std::filesystem::path& localSegmentationModel,
                               const std::filesystem::path& localEmbeddingModel,
                               std::shared_ptr<platform::ml::MLModelConfiguration> configuration = nullptr);
};

}  // namespace sonvex
