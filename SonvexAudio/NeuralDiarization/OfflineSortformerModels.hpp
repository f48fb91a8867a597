#pragma once

#include "Platform/ML/MLModelConfiguration.hpp"
#include "SonvexAudio/Hub/DownloadProgress.hpp"
#include "SonvexAudio/NeuralDiarization/OfflineSortformerConfig.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <vector>

namespace platform::ml {
class MLModel;
class MLMultiArray;
}  // namespace platform::ml

namespace sonvex {

// The whole-recording Sortformer model and its two reused input arrays
// ("mel" [1, 128, 3072] band-major, "mel_length" [1]). A window run writes
// the shared arrays, so runs on one instance or its copies must not overlap;
// the diarizer runs them under its lock.
class OfflineSortformerModels {
public:
    // Allocates the input arrays; allocation errors propagate.
    OfflineSortformerModels(const OfflineSortformerConfig& config, std::shared_ptr<platform::ml::MLModel> main,
                            double compilationDuration);

    // A compiled bundle (".mlmodelc") is loaded as it is; anything else is
    // compiled first.
    static OfflineSortformerModels load(const OfflineSortformerConfig& config, const std::filesystem::path& modelPath,
                                        platform::ml::MLComputeUnits computeUnits = platform::ml::MLComputeUnits::all);
    // Through the model hub with its load recovery, from the repository
    // folder "sortformer" under cacheDirectory or the default models folder.
    static OfflineSortformerModels loadFromHuggingFace(
        const OfflineSortformerConfig& config, const std::optional<std::filesystem::path>& cacheDirectory = {},
        platform::ml::MLComputeUnits computeUnits = platform::ml::MLComputeUnits::all,
        const ProgressHandler& progressHandler = {}, std::stop_token stop = {});

    // One window: the first validMelFrames frames of the frame-major mel
    // matrix (at most a window's worth) in, the raw frame-major speaker
    // predictions out.
    std::vector<float> runOffline(std::span<const float> melTimeMajor, std::int64_t validMelFrames) const;

    const std::shared_ptr<platform::ml::MLModel>& mainModel() const { return mainModel_; }
    double compilationDuration() const { return compilationDuration_; }
    const OfflineSortformerConfig& config() const { return config_; }

private:
    std::shared_ptr<platform::ml::MLModel> mainModel_;
    double compilationDuration_ = 0.0;
    OfflineSortformerConfig config_;
    std::shared_ptr<platform::ml::MLMultiArray> melArray_;
    std::shared_ptr<platform::ml::MLMultiArray> melLengthArray_;
};

}  // namespace sonvex
