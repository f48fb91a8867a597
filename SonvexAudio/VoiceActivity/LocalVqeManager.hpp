#pragma once

#include "SonvexAudio/Core/Audio/AudioConverter.hpp"
#include "SonvexAudio/Core/Logging/AppLogger.hpp"
#include "SonvexAudio/Hub/DownloadProgress.hpp"
#include "SonvexAudio/VoiceActivity/LocalVqeConfig.hpp"
#include "SonvexAudio/VoiceActivity/LocalVqeStream.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <vector>

namespace platform::ml {
class MLModel;
}

namespace sonvex {

// LocalVQE echo cancellation and voice enhancement: removes the far-end echo
// of a reference signal from a 16 kHz microphone signal. Holds one model
// (chosen by the configuration) for its lifetime; whole signals run through a
// fresh LocalVqeStream each, live audio through streams from makeStream().
// The manager changes nothing after construction, so any thread may call it.
class LocalVqeManager {
public:
    static constexpr int sampleRate = 16000;
    static constexpr std::size_t hopSize = 256;
    static constexpr std::size_t outputDelaySamples = LocalVqeStream::outputDelaySamples;

    // Loads the configured model through the model hub from the repository's
    // folder under the default models root (downloading it unless offline
    // mode is on, with the hub's one recovery). Hub errors pass through.
    explicit LocalVqeManager(LocalVqeConfig config, const ProgressHandler& progressHandler = {},
                             std::stop_token stopToken = {});
    // Loads the configured model file from `modelDirectory`; no download.
    LocalVqeManager(LocalVqeConfig config, const std::filesystem::path& modelDirectory);
    // Uses a loaded model; the configuration's chunk still sets the samples
    // per call.
    LocalVqeManager(LocalVqeConfig config, std::shared_ptr<const platform::ml::MLModel> model);

    bool isAvailable() const noexcept { return model_ != nullptr; }
    const LocalVqeConfig& config() const noexcept { return config_; }

    // Exactly mic.size() enhanced samples, aligned with `mic`.
    std::vector<float> process(std::span<const float> mic, std::span<const float> reference,
                               std::stop_token stopToken = {}) const;
    // Without a far-end signal (a reference of zeros).
    std::vector<float> process(std::span<const float> mic, std::stop_token stopToken = {}) const;
    // Audio files, converted to 16 kHz mono; the reference is padded with
    // zeros or cut to the microphone's length.
    std::vector<float> process(const std::filesystem::path& micURL,
                               const std::optional<std::filesystem::path>& referenceURL,
                               std::stop_token stopToken = {}) const;

    std::unique_ptr<LocalVqeStream> makeStream() const;

private:
    AppLogger logger_{"LocalVqeManager"};
    LocalVqeConfig config_;
    AudioConverter audioConverter_;
    std::shared_ptr<const platform::ml::MLModel> model_;
};

}  // namespace sonvex
