#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <vector>

#include "SonvexAudio/Core/Audio/AudioConverter.hpp"
#include "SonvexAudio/Core/Logging/AppLogger.hpp"
#include "SonvexAudio/Core/ML/ANEMemoryOptimizer.hpp"
#include "SonvexAudio/Hub/DownloadProgress.hpp"
#include "SonvexAudio/VoiceActivity/VadConfig.hpp"
#include "SonvexAudio/VoiceActivity/VadError.hpp"
#include "SonvexAudio/VoiceActivity/VadSegmentationConfig.hpp"
#include "SonvexAudio/VoiceActivity/VadState.hpp"
#include "SonvexAudio/VoiceActivity/VadStream.hpp"

namespace platform {
class PCMBuffer;
}
namespace platform::ml {
class MLModel;
}

namespace sonvex {

// The Silero voice-activity detector: for every 4096-sample chunk (256 ms
// at 16 kHz) of mono float audio, how likely the chunk holds speech. The
// model is recurrent; each step takes the chunk, the 64 samples before it
// and two 128-value state vectors and returns a probability and the next
// state. Batch processing starts every call from a zero state; streaming
// callers keep their own state (processStreamingChunk).
//
// Operations run one at a time (one lock per detector), which the pooled
// model input arrays require; several detectors may run in parallel.
class VadManager {
public:
    static constexpr int sampleRate = 16000;
    static constexpr int chunkSize = 4096;

    // Loads the model through the model hub from the default models folder
    // (Application Support/SonvexAudio/Models), downloading it when missing.
    explicit VadManager(VadConfig config = VadConfig::defaultConfig(), const ProgressHandler& progressHandler = {},
                        std::stop_token stopToken = {});
    // The same below a caller-chosen base directory (models in "Models").
    VadManager(VadConfig config, const std::filesystem::path& modelDirectory,
               const ProgressHandler& progressHandler = {}, std::stop_token stopToken = {});
    // Adopts an already loaded model; nothing is downloaded or verified.
    VadManager(VadConfig config, std::shared_ptr<platform::ml::MLModel> vadModel);

    VadManager(const VadManager&) = delete;
    VadManager& operator=(const VadManager&) = delete;

    bool isAvailable() const;
    const VadConfig& config() const noexcept { return config_; }
    const VadConfig& currentConfig() const noexcept { return config_; }

    // One result per chunk of 4096 samples, in order; the last chunk holds
    // the remainder and is analysed as if its last sample went on to the
    // end of the chunk. An empty signal gives no results and runs nothing.
    std::vector<VadResult> process(std::span<const float> samples);
    // The file converted to 16 kHz mono first; conversion errors pass through.
    std::vector<VadResult> process(const std::filesystem::path& url);
    std::vector<VadResult> process(const platform::PCMBuffer& buffer);

    // Speech segments of a signal whose chunk results the caller has.
    // Never fails: an invalid configuration gives no segments and an error
    // log naming the field.
    std::vector<VadSegment> segmentSpeech(const std::vector<VadResult>& vadResults, std::int64_t totalSamples,
                                          const VadSegmentationConfig& config = VadSegmentationConfig::defaultConfig());
    // process() then segmentation.
    std::vector<VadSegment> segmentSpeech(std::span<const float> samples,
                                          const VadSegmentationConfig& config = VadSegmentationConfig::defaultConfig());
    // The samples of every segment of segmentSpeech(samples, config).
    std::vector<std::vector<float>> segmentSpeechAudio(
        std::span<const float> samples, const VadSegmentationConfig& config = VadSegmentationConfig::defaultConfig());

    VadStreamState makeStreamState() const { return VadStreamState::initial(); }
    // Runs one live chunk (normally 4096 samples) with the caller's state and
    // returns the next state, at most one event and the chunk's probability.
    // processedSamples advances by the chunk's own length. Throws
    // std::invalid_argument for a configuration outside its ranges; the
    // caller's state is never touched.
    VadStreamResult processStreamingChunk(std::span<const float> chunk, const VadStreamState& state,
                                          const VadSegmentationConfig& config = VadSegmentationConfig::defaultConfig(),
                                          bool returnSeconds = false, int timeResolution = 1);

private:
    struct ModelOutput {
        float probability = 0.0f;
        std::vector<float> hiddenState;
        std::vector<float> cellState;
    };

    void loadModel(const std::filesystem::path& baseDirectory, const ProgressHandler& progressHandler,
                   std::stop_token stopToken);
    // The per-chunk step; the lock is held.
    VadResult processChunk(std::span<const float> chunk, const std::optional<VadState>& inputState);
    std::vector<VadResult> processLocked(std::span<const float> samples);
    static void requireUsableAudio(std::span<const float> samples);
    ModelOutput runModel(std::span<const float> chunk, const VadState& state);
    ModelOutput predict(std::span<const float> chunk, const VadState& state);

    AppLogger logger_{"VadManager"};
    const VadConfig config_;
    AudioConverter audioConverter_;
    ANEMemoryOptimizer memoryOptimizer_;
    std::shared_ptr<platform::ml::MLModel> vadModel_;
    mutable std::mutex lock_;
};

}  // namespace sonvex
