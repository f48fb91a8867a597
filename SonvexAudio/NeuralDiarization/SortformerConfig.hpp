#pragma once

#include "SonvexAudio/Core/Catalogue/ModelNamesDiarization.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace sonvex {

// Geometry and tuning of the streaming Sortformer diarizer. Every length
// except the mel settings counts model output frames of subsamplingFactor
// mel frames (0.08 s). The settable fields are plain members; assigning one
// does not re-apply the clamps of the constructor, so check() guards the
// geometry before a configuration is used with a model.
struct SortformerConfig {
    using Variant = ModelNames::Sortformer::Variant;
    using ModelPrecision = ModelNames::Sortformer::ModelPrecision;

    // The constructor's arguments, in order, with their declared defaults.
    struct Arguments {
        std::optional<Variant> modelVariant;
        ModelPrecision precision = ModelPrecision::fp16;
        std::int64_t chunkLen = 6;
        std::int64_t chunkLeftContext = 1;
        std::int64_t chunkRightContext = 7;
        std::int64_t fifoLen = 40;
        std::int64_t spkcacheLen = 188;
        std::int64_t spkcacheUpdatePeriod = 31;
        float silenceThreshold = 0.2f;
        std::int64_t spkcacheSilFramesPerSpk = 3;
        float predScoreThreshold = 0.25f;
        float scoresBoostLatest = 0.05f;
        float strongBoostRate = 0.75f;
        float weakBoostRate = 1.5f;
        float minPosScoresRate = 0.5f;
        bool debugMode = false;
    };

    // The declared defaults without a variant.
    SortformerConfig() = default;
    // Clamps chunkLen to at least 1, spkcacheLen to at least
    // (spkcacheSilFramesPerSpk + 1) × numSpeakers and spkcacheUpdatePeriod
    // into [chunkLen, fifoLen + chunkLen]; stores the rest unchanged.
    explicit SortformerConfig(const Arguments& arguments);

    // One preset per catalogue variant; defaultPreset() is fastV2_1's.
    static const SortformerConfig& defaultPreset();
    static const SortformerConfig& fastV2();
    static const SortformerConfig& fastV2_1();
    static const SortformerConfig& balancedV2();
    static const SortformerConfig& balancedV2_1();
    static const SortformerConfig& highContextV2();
    static const SortformerConfig& highContextV2_1();
    static const SortformerConfig& efficientV2_1();

    // Catalogue variant whose model file is fetched; absent means no
    // downloadable model.
    std::optional<Variant> modelVariant;
    // Weight format of the model file.
    ModelPrecision precision = ModelPrecision::fp16;

    static constexpr std::int64_t numSpeakers = 4;
    static constexpr std::int64_t preEncoderDims = 512;
    static constexpr std::int64_t subsamplingFactor = 8;

    std::int64_t chunkLen = 6;
    std::int64_t chunkLeftContext = 1;
    std::int64_t chunkRightContext = 7;
    std::int64_t fifoLen = 40;
    std::int64_t spkcacheLen = 188;
    std::int64_t spkcacheUpdatePeriod = 31;
    std::int64_t spkcacheSilFramesPerSpk = 3;
    bool debugMode = false;

    static constexpr std::int64_t sampleRate = 16000;
    static constexpr std::int64_t melWindow = 400;
    static constexpr std::int64_t melStride = 160;
    static constexpr std::int64_t melFeatures = 128;

    float silenceThreshold = 0.2f;
    float predScoreThreshold = 0.25f;
    float scoresBoostLatest = 0.05f;
    float strongBoostRate = 0.75f;
    float weakBoostRate = 1.5f;
    float minPosScoresRate = 0.5f;

    static constexpr std::int64_t maxIndex = 99999;
    // The most output frames the chunk with its contexts, the FIFO, the
    // speaker cache and the update period may add up to: 65536 frames (87
    // minutes), far above every model's geometry (under a thousand), and
    // few enough that a diarizer's buffers stay within some hundred
    // megabytes.
    static constexpr std::int64_t largestTotal = std::int64_t{1} << 16;

    // 0.08 s, computed in single precision.
    float frameDurationSeconds() const {
        return static_cast<float>(subsamplingFactor) * static_cast<float>(melStride) / static_cast<float>(sampleRate);
    }
    // Mel frames of one model input chunk with its contexts.
    std::int64_t chunkMelFrames() const {
        return (chunkLen + chunkLeftContext + chunkRightContext) * subsamplingFactor;
    }
    // Mel frames of a chunk's core.
    std::int64_t coreFrames() const { return subsamplingFactor * chunkLen; }

    // Same model input shapes: equal chunk mel frames, FIFO and cache lengths.
    bool isCompatible(const SortformerConfig& other) const {
        return chunkMelFrames() == other.chunkMelFrames() && fifoLen == other.fifoLen &&
               spkcacheLen == other.spkcacheLen;
    }

    // Throws SortformerError::configurationError naming the first field whose
    // value the streaming code cannot run with: chunkLen below 1, a negative
    // context or FIFO length, a cache shorter than the constructor's clamp, a
    // negative update period or silence quota, a predScoreThreshold outside
    // [0, 1], a silenceThreshold, scoresBoostLatest, strongBoostRate,
    // weakBoostRate or minPosScoresRate that is NaN or infinite ("must be
    // finite"), or lengths that add up to more than largestTotal (each length
    // is first bounded by 2^20, so the sum cannot overflow).
    // silenceThreshold is compared with a sum over the speaker slots and may
    // exceed 1.
    void check() const;

    bool operator==(const SortformerConfig&) const = default;
};

namespace ModelNames::Sortformer {

// The configured variant's file at the configured precision, or nothing when
// the configuration names no variant.
inline std::optional<std::string> bundle(const SortformerConfig& config) {
    if (!config.modelVariant) {
        return std::nullopt;
    }
    return fileName(*config.modelVariant, config.precision);
}

// The preset of the same name.
const SortformerConfig& defaultConfiguration(Variant variant);
inline bool isCompatible(Variant variant, const SortformerConfig& config) {
    return defaultConfiguration(variant).isCompatible(config);
}

}  // namespace ModelNames::Sortformer

}  // namespace sonvex
