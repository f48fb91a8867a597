#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "SonvexAudio/Core/ASR/TdtConfig.hpp"
#include "SonvexAudio/Core/Audio/AudioConverter.hpp"

namespace sonvex {

// Settings of the batch recogniser and of the recognisers built on it.
// Read-only once built; two floors are applied at construction.
class ASRConfig {
public:
    // The settings as given, each with its default, so that a caller names
    // only what differs: ASRConfig({.parallelChunkConcurrency = 8}).
    struct Settings {
        int sampleRate = 16000;
        TdtConfig tdtConfig{};
        int encoderHiddenSize = 1024;
        // Raised to 1.
        int parallelChunkConcurrency = 4;
        bool streamingEnabled = true;
        std::int64_t streamingThreshold = 480000;
        // Becomes melChunkContextOverride().
        std::optional<bool> melChunkContext = std::nullopt;
        bool dualDecodeArbitration = false;
        bool seamGapRepair = true;
        // Raised to 0.5 (a NaN too).
        double seamGapRepairMinGapSeconds = 0.5;
        bool seamTimingRealignment = true;
        AudioConverter::ResamplerQuality resamplerQuality = AudioConverter::ResamplerQuality::balanced;
    };

    ASRConfig();
    explicit ASRConfig(Settings settings);

    static const ASRConfig& defaultConfig();

    // The fields as settings, to build a changed copy:
    // auto settings = config.settings(); settings.encoderHiddenSize = 512; ASRConfig(settings).
    Settings settings() const;

    int sampleRate() const { return sampleRate_; }
    const TdtConfig& tdtConfig() const { return tdtConfig_; }
    int encoderHiddenSize() const { return encoderHiddenSize_; }
    // Windows of long audio decoded at the same time; at least 1.
    int parallelChunkConcurrency() const { return parallelChunkConcurrency_; }
    // Files longer than streamingThreshold samples are read from a
    // disk-backed source instead of being loaded whole.
    bool streamingEnabled() const { return streamingEnabled_; }
    std::int64_t streamingThreshold() const { return streamingThreshold_; }
    std::optional<bool> melChunkContextOverride() const { return melChunkContextOverride_; }
    // The override when given; otherwise true and the recogniser chooses by
    // model version.
    bool melChunkContext() const { return melChunkContextOverride_.value_or(true); }
    bool dualDecodeArbitration() const { return dualDecodeArbitration_; }
    bool seamGapRepair() const { return seamGapRepair_; }
    // Smallest gap between windows that seam-gap repair handles; at least 0.5 s.
    double seamGapRepairMinGapSeconds() const { return seamGapRepairMinGapSeconds_; }
    bool seamTimingRealignment() const { return seamTimingRealignment_; }
    // Quality of the conversion to 16 kHz, for the recogniser's converter and
    // its disk-backed sources.
    AudioConverter::ResamplerQuality resamplerQuality() const { return resamplerQuality_; }

    // Every field on one line, for logs.
    std::string toString() const;

    bool operator==(const ASRConfig&) const = default;

private:
    int sampleRate_;
    TdtConfig tdtConfig_;
    int encoderHiddenSize_;
    int parallelChunkConcurrency_;
    bool streamingEnabled_;
    std::int64_t streamingThreshold_;
    std::optional<bool> melChunkContextOverride_;
    bool dualDecodeArbitration_;
    bool seamGapRepair_;
    double seamGapRepairMinGapSeconds_;
    bool seamTimingRealignment_;
    AudioConverter::ResamplerQuality resamplerQuality_;
};

}  // namespace sonvex
