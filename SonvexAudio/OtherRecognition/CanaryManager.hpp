#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "SonvexAudio/Core/Logging/AppLogger.hpp"
#include "SonvexAudio/OtherRecognition/CanaryConfig.hpp"
#include "SonvexAudio/OtherRecognition/CanaryModels.hpp"

namespace sonvex {

class VadManager;

// The Canary recogniser: 16 kHz mono audio to text with the four-bundle
// Canary set and a ten-id decoder prompt that fixes the languages
// (transcription when both are the same, translation otherwise) and
// punctuation. One 15 s window runs the preprocessor, the encoder and a
// greedy loop of decoder and projection. Longer audio goes by windows that
// overlap by 3 s, their token lists joined at the shared run of tokens; or,
// given speech segments (or a voice-activity detector to find them), by
// windows packed with whole segments, decoded apart and joined as text.
//
// Calls run one at a time (callers wait); nothing carries over between
// calls, and a failed call leaves the manager usable. Errors:
// ASRError::processingFailed for a missing output or one too small for what
// is read (the message names it), for an empty prompt, for speech segments
// that cannot be placed, for a decoder declaring more than maxDecoderLength
// positions, and (before any model runs) for a record without one of its
// models ("No model: " and its role); ASRError::invalidAudioData for audio
// holding a NaN or an infinity; the runtime's, the audio converter's and
// the detector's errors unchanged.
class CanaryManager {
public:
    // Throws ASRError::processingFailed for an empty prompt: decoding reads
    // the hidden vector of the prompt's last position.
    CanaryManager(CanaryModels models, std::vector<std::int32_t> prompt);
    // The prompt of CanaryConfig::makePrompt, whose failure is this one's.
    CanaryManager(CanaryModels models, CanaryLanguage source, CanaryLanguage target, bool pnc);

    // CanaryModels::downloadAndLoad, then a manager with the English
    // transcription prompt (or the given languages; an unsupported pair
    // fails after loading and the models are released).
    static std::unique_ptr<CanaryManager> load(CanaryPrecision precision, const ProgressHandler& progressHandler = {},
                                               std::stop_token stopToken = {});
    static std::unique_ptr<CanaryManager> load(CanaryPrecision precision, CanaryLanguage source, CanaryLanguage target,
                                               bool pnc, const ProgressHandler& progressHandler = {},
                                               std::stop_token stopToken = {});

    const CanaryModels& models() const noexcept { return models_; }
    const std::vector<std::int32_t>& prompt() const noexcept { return prompt_; }

    // Up to 15 s as one window, longer audio by overlapping windows (with a
    // warning for a translation prompt, whose seams are unreliable).
    std::string transcribe(std::span<const float> audio);
    // The file converted to 16 kHz mono float samples first.
    std::string transcribe(const std::filesystem::path& audioURL);
    // Windows packed with whole speech segments (seconds), their texts
    // joined by blanks; no segment of positive length gives "".
    std::string transcribe(std::span<const float> audio, const std::vector<VadSegment>& speechSegments);
    // The detector's segments of the audio under `segmentation`
    // (CanaryConfig::vadSegmentation recommends them). The manager is free
    // while the detector runs.
    std::string transcribe(std::span<const float> audio, VadManager& vad, const VadSegmentationConfig& segmentation);
    std::string transcribe(const std::filesystem::path& audioURL, VadManager& vad,
                           const VadSegmentationConfig& segmentation);

    // The steps of a transcription. One window's tokens (the first 240000
    // samples, with a warning when there are more), and any audio's tokens
    // by overlapping windows.
    std::vector<std::int32_t> decodeWindow(std::span<const float> samples) const;
    std::vector<std::int32_t> decodeOverlapping(std::span<const float> samples) const;
    // Tokens to text: pieces joined, "▁" as a blank, special tokens removed,
    // blanks trimmed.
    std::string text(const std::vector<std::int32_t>& tokens) const;

private:
    struct WindowTokens {
        std::vector<std::int32_t> tokens;
        // What the window heard in its first `overlapSamples`, when asked.
        std::optional<std::vector<std::int32_t>> heardInOverlap;
    };
    WindowTokens decodeWindow(std::span<const float> samples, std::int64_t overlapSamples) const;
    std::string transcribeSegmentsLocked(std::span<const float> audio, const std::vector<VadSegment>& segments);

    CanaryModels models_;
    std::vector<std::int32_t> prompt_;
    AppLogger logger_{"CanaryManager"};
    std::mutex lock_;
};

}  // namespace sonvex
