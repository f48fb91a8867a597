#pragma once

#include "SonvexAudio/Core/Catalogue/ModelNamesDiarization.hpp"

#include <cstdint>

namespace sonvex {

// Settings of the whole-recording Sortformer diarizer: the model's fixed
// window of 384 output frames (3072 mel frames) and how many output frames
// neighbouring windows share.
struct OfflineSortformerConfig {
    using ModelPrecision = ModelNames::Sortformer::ModelPrecision;

    explicit OfflineSortformerConfig(ModelPrecision precision = ModelPrecision::fp16,
                                     std::int64_t overlapOutputFrames = 100)
        : precision(precision), overlapOutputFrames(overlapOutputFrames) {}

    // fp16 weights, 100 frames of overlap.
    static const OfflineSortformerConfig& offlineV2_1() {
        static const OfflineSortformerConfig config;
        return config;
    }

    ModelPrecision precision;
    static constexpr std::int64_t windowOutputFrames = 384;
    static constexpr std::int64_t subsamplingFactor = 8;
    static constexpr std::int64_t numSpeakers = 4;
    static constexpr std::int64_t melFeatures = 128;
    static constexpr std::int64_t sampleRate = 16000;
    static constexpr std::int64_t melWindow = 400;
    static constexpr std::int64_t melStride = 160;
    // Values of W or more act as W - 1; 0 or less gives windows side by side
    // without realignment.
    std::int64_t overlapOutputFrames;

    static constexpr std::int64_t windowMelFrames = windowOutputFrames * subsamplingFactor;
    // 0.08 s, computed in single precision.
    static float frameDurationSeconds() {
        return static_cast<float>(subsamplingFactor) * static_cast<float>(melStride) / static_cast<float>(sampleRate);
    }

    bool operator==(const OfflineSortformerConfig&) const = default;
};

}  // namespace sonvex
