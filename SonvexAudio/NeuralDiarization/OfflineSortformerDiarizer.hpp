#pragma once

#include "Platform/ML/MLModelConfiguration.hpp"
#include "SonvexAudio/Core/Audio/AudioMelSpectrogram.hpp"
#include "SonvexAudio/Core/Logging/AppLogger.hpp"
#include "SonvexAudio/Hub/DownloadProgress.hpp"
#include "SonvexAudio/NeuralDiarization/OfflineSortformerConfig.hpp"
#include "SonvexAudio/NeuralDiarization/OfflineSortformerModels.hpp"
#include "SonvexAudio/StreamingDiarization/DiarizerTimeline.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <vector>

namespace sonvex {

// Diarizes a finished recording with the stateless Sortformer model: the
// whole signal becomes one log-mel matrix, cut into overlapping 384-frame
// windows that run independently; each window's speaker columns are
// permuted to agree with the earlier windows over the overlap, overlapping
// frames are averaged, and a new timeline is built from the merged
// probabilities.
//
// One lock serialises the runs, isAvailable() and the installation of
// models; a run holds it from start to end.
class OfflineSortformerDiarizer {
public:
    // The windows of a recording, in mel frames.
    struct Window {
        std::int64_t start = 0;   // first mel frame
        std::int64_t frames = 0;  // mel frames run (at most a window's)
        bool operator==(const Window&) const = default;
    };
    struct WindowPlan {
        std::vector<Window> windows;
        std::int64_t outputFrames = 0;   // ⌈mel frames ÷ 8⌉
        std::int64_t overlapFrames = 0;  // output frames aligned between neighbours
    };

    // Without a timeline configuration: the model's slots and frame
    // duration, thresholds 0.5, no pads or minimums. A given one keeps every
    // setting but its slot count, which becomes the model's 4.
    explicit OfflineSortformerDiarizer(const OfflineSortformerConfig& config = OfflineSortformerConfig::offlineV2_1(),
                                       const std::optional<DiarizerTimelineConfig>& timelineConfig = std::nullopt);

    void initialize(const std::filesystem::path& modelPath,
                    platform::ml::MLComputeUnits computeUnits = platform::ml::MLComputeUnits::all);
    void initializeFromHuggingFace(platform::ml::MLComputeUnits computeUnits = platform::ml::MLComputeUnits::all,
                                   const ProgressHandler& progressHandler = {}, std::stop_token stop = {});
    void initialize(OfflineSortformerModels models);

    const OfflineSortformerConfig& config() const { return config_; }
    const DiarizerTimelineConfig& timelineConfig() const { return timelineConfig_; }
    bool isAvailable() const;

    // A new timeline over the whole recording (converted from
    // sourceSampleRate first when one is given); empty for empty audio.
    std::shared_ptr<DiarizerTimeline> processComplete(std::span<const float> samples,
                                                      std::optional<double> sourceSampleRate = std::nullopt,
                                                      std::stop_token stop = {});
    std::shared_ptr<DiarizerTimeline> processComplete(const std::filesystem::path& audioFile,
                                                      std::stop_token stop = {});

    // The windows a recording of melFrames frames is cut into.
    static WindowPlan planWindows(std::int64_t melFrames, const OfflineSortformerConfig& config);
    // For each current column, the merged column it is written to: the
    // assignment of previous to current columns with the largest summed
    // agreement over frameCount frames (the identity among equals).
    static std::vector<std::int64_t> bestSpeakerPermutation(std::span<const float> previous,
                                                            std::span<const float> current, std::int64_t frameCount,
                                                            std::int64_t numSpeakers);

private:
    AppLogger logger_{"OfflineSortformerDiarizer"};
    const OfflineSortformerConfig config_;
    const DiarizerTimelineConfig timelineConfig_;
    AudioMelSpectrogram melSpectrogram_;
    mutable std::mutex lock_;
    std::optional<OfflineSortformerModels> models_;
};

}  // namespace sonvex
