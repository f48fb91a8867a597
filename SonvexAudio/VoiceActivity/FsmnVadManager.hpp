#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <vector>

#include "SonvexAudio/Hub/DownloadProgress.hpp"
#include "SonvexAudio/VoiceActivity/FsmnVadModels.hpp"
#include "SonvexAudio/VoiceActivity/FsmnVadSegment.hpp"

namespace sonvex {

// The FSMN voice-activity detector: scores every 10 ms frame of 16 kHz mono
// audio in overlapping windows of 30.52 s and finds speech segments with a
// vote over the frame scores (FsmnSegmentBuilder). Calls run one at a time;
// nothing is kept between them.
class FsmnVadManager {
public:
    // Samples per scored window (30.52 s).
    static constexpr std::int64_t windowSamples = 488320;
    static constexpr std::int64_t frameSamples = 160;
    static constexpr std::int64_t featureSize = 400;
    // Frames scored at once; the scorer is only ever run at these lengths.
    static constexpr std::int64_t scorerLengths[] = {512, 1024, 2048, 3072};
    static constexpr std::int64_t maxFrames = 3072;
    // Frames at the start of every window but the first that overlap the
    // previous one and are not used.
    static constexpr std::int64_t overlapFrames = 2;

    explicit FsmnVadManager(FsmnVadModels models);
    FsmnVadManager(const FsmnVadManager&) = delete;
    FsmnVadManager& operator=(const FsmnVadManager&) = delete;

    // download(force: false), load, and a manager over the models.
    static std::unique_ptr<FsmnVadManager> load(
        const ProgressHandler& progressHandler = {},
        const std::optional<std::filesystem::path>& modelsDirectory = std::nullopt, std::stop_token stopToken = {});

    const FsmnVadModels& models() const noexcept { return models_; }

    // Speech segments of 16 kHz mono samples at full scale 1. Failures are
    // ASRError::processingFailed or the runtime's errors; nothing is
    // returned then.
    std::vector<FsmnVadSegment> detect(std::span<const float> audio);
    // The file converted to 16 kHz mono first; conversion errors pass through.
    std::vector<FsmnVadSegment> detect(const std::filesystem::path& audioURL);

    // The frame scores of the whole signal (the first half of detect).
    std::vector<float> scores(std::span<const float> audio);

private:
    std::vector<float> scoresLocked(std::span<const float> audio);
    std::vector<float> scoreWindow(std::span<const float> window);

    const FsmnVadModels models_;
    std::mutex lock_;
};

}  // namespace sonvex
