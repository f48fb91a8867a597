#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace sonvex {

// Every setting of the offline diarizer: windowing, embedding extraction,
// clustering, VBx, post-processing, zero-vote re-embedding and export. A plain
// value; presets are process-wide constants.
struct OfflineDiarizerConfig {
    struct Segmentation {
        double windowDurationSeconds = 10.0;
        int sampleRate = 16000;
        double minDurationOn = 0.0;
        double minDurationOff = 0.0;
        double stepRatio = 0.2;
        float speechOnsetThreshold = 0.5f;
        // At most the onset threshold; only validate() reads it.
        float speechOffsetThreshold = 0.5f;
        // Windows per segmentation call; the model takes at most 32.
        int batchSize = 32;

        static const Segmentation& community();
        bool operator==(const Segmentation&) const = default;
    };

    // A speaker whose mask is at least `threshold` similar (cosine) to the
    // cached mask of the same local speaker reuses the cached embedding.
    struct MaskSimilarity {
        float threshold = 0.0f;
        bool operator==(const MaskSimilarity&) const = default;
    };
    // Every mask is embedded.
    struct None {
        bool operator==(const None&) const = default;
    };
    using EmbeddingSkipStrategy = std::variant<MaskSimilarity, None>;

    struct Embedding {
        // At most 32 so that a batch also fits the PLDA model.
        int batchSize = 32;
        bool excludeOverlap = true;
        double minSegmentDurationSeconds = 1.0;
        EmbeddingSkipStrategy skipStrategy = None{};

        static const Embedding& community();
        bool operator==(const Embedding&) const = default;
    };

    struct Clustering {
        double threshold = 0.6;
        double warmStartFa = 0.07;
        double warmStartFb = 0.8;
        std::optional<int> minSpeakers;
        std::optional<int> maxSpeakers;
        std::optional<int> numSpeakers;
        bool constrainedAssignment = true;

        static const Clustering& community();
        bool operator==(const Clustering&) const = default;
    };

    struct VBx {
        int maxIterations = 20;
        double convergenceTolerance = 0.0001;

        static const VBx& community();
        bool operator==(const VBx&) const = default;
    };

    struct PostProcessing {
        double minGapDurationSeconds = 0.1;
        bool exclusiveSegments = false;

        static const PostProcessing& community();
        bool operator==(const PostProcessing&) const = default;
    };

    struct ZeroVoteReembed {
        bool enabled = false;
        double minDurationSeconds = 0.4;

        static const ZeroVoteReembed& disabled();
        bool operator==(const ZeroVoteReembed&) const = default;
    };

    struct Export {
        std::optional<std::string> embeddingsPath;

        static const Export& none();
        bool operator==(const Export&) const = default;
    };

    // The flat settings of the older initialiser. What it has no argument
    // for is fixed: segmentation batch size 32, no speaker-count limits,
    // constrained assignment, zero-vote re-embedding disabled (0.4 s), no
    // chunk embeddings in results.
    struct LegacyParameters {
        double clusteringThreshold = 0.6;
        double Fa = 0.07;
        double Fb = 0.8;
        double windowDuration = 10.0;
        int sampleRate = 16000;
        double segmentationStepRatio = 0.2;
        int embeddingBatchSize = 32;
        bool embeddingExcludeOverlap = true;
        EmbeddingSkipStrategy embeddingSkipStrategy = None{};
        double minSegmentDuration = 1.0;
        double minGapDuration = 0.1;
        bool exclusiveSegments = false;
        float speechOnsetThreshold = 0.5f;
        float speechOffsetThreshold = 0.5f;
        double segmentationMinDurationOn = 0.0;
        double segmentationMinDurationOff = 0.0;
        int maxVBxIterations = 20;
        double convergenceTolerance = 0.0001;
        std::optional<std::string> embeddingExportPath;
    };

    Segmentation segmentation;
    Embedding embedding;
    Clustering clustering;
    VBx vbx;
    PostProcessing postProcessing;
    ZeroVoteReembed zeroVoteReembed;
    Export export_;
    bool exposeChunkEmbeddings = false;

    OfflineDiarizerConfig() = default;
    OfflineDiarizerConfig(Segmentation segmentation, Embedding embedding, Clustering clustering, VBx vbx,
                          PostProcessing postProcessing, ZeroVoteReembed zeroVoteReembed, Export exportSettings,
                          bool exposeChunkEmbeddings);
    explicit OfflineDiarizerConfig(const LegacyParameters& legacy);

    // The community presets, no export, no chunk embeddings.
    static const OfflineDiarizerConfig& defaultConfig();

    // Window length and hop in samples. Products outside the signed 64-bit
    // range are clamped to it (NaN gives 0) so that a wild setting never
    // becomes undefined arithmetic; validate() still rejects non-positive
    // ones. The step is never below 1.
    std::int64_t samplesPerWindow() const noexcept;
    std::int64_t samplesPerStep() const noexcept;

    // A copy with these speaker bounds and no exact count.
    OfflineDiarizerConfig withSpeakers(std::optional<int> min, std::optional<int> max) const;
    // A copy with this exact count and no bounds.
    OfflineDiarizerConfig withSpeakers(int exactly) const;

    // Throws OfflineDiarizationError for the first rule broken, in a fixed
    // order; every comparison fails for NaN.
    void validate() const;
    // Every setting on one line, for logs.
    std::string toString() const;

    // Flat views of nested fields, kept for older callers.
    double clusteringThreshold() const noexcept { return clustering.threshold; }
    void setClusteringThreshold(double value) noexcept { clustering.threshold = value; }
    double Fa() const noexcept { return clustering.warmStartFa; }
    void setFa(double value) noexcept { clustering.warmStartFa = value; }
    double Fb() const noexcept { return clustering.warmStartFb; }
    void setFb(double value) noexcept { clustering.warmStartFb = value; }
    double windowDuration() const noexcept { return segmentation.windowDurationSeconds; }
    void setWindowDuration(double value) noexcept { segmentation.windowDurationSeconds = value; }
    int sampleRate() const noexcept { return segmentation.sampleRate; }
    void setSampleRate(int value) noexcept { segmentation.sampleRate = value; }
    double segmentationStepRatio() const noexcept { return segmentation.stepRatio; }
    void setSegmentationStepRatio(double value) noexcept { segmentation.stepRatio = value; }
    double segmentationMinDurationOn() const noexcept { return segmentation.minDurationOn; }
    void setSegmentationMinDurationOn(double value) noexcept { segmentation.minDurationOn = value; }
    double segmentationMinDurationOff() const noexcept { return segmentation.minDurationOff; }
    void setSegmentationMinDurationOff(double value) noexcept { segmentation.minDurationOff = value; }
    float speechOnsetThreshold() const noexcept { return segmentation.speechOnsetThreshold; }
    void setSpeechOnsetThreshold(float value) noexcept { segmentation.speechOnsetThreshold = value; }
    float speechOffsetThreshold() const noexcept { return segmentation.speechOffsetThreshold; }
    void setSpeechOffsetThreshold(float value) noexcept { segmentation.speechOffsetThreshold = value; }
    int embeddingBatchSize() const noexcept { return embedding.batchSize; }
    void setEmbeddingBatchSize(int value) noexcept { embedding.batchSize = value; }
    bool embeddingExcludeOverlap() const noexcept { return embedding.excludeOverlap; }
    void setEmbeddingExcludeOverlap(bool value) noexcept { embedding.excludeOverlap = value; }
    const EmbeddingSkipStrategy& embeddingSkipStrategy() const noexcept { return embedding.skipStrategy; }
    void setEmbeddingSkipStrategy(EmbeddingSkipStrategy value) noexcept { embedding.skipStrategy = value; }
    double minSegmentDuration() const noexcept { return embedding.minSegmentDurationSeconds; }
    void setMinSegmentDuration(double value) noexcept { embedding.minSegmentDurationSeconds = value; }
    int maxVBxIterations() const noexcept { return vbx.maxIterations; }
    void setMaxVBxIterations(int value) noexcept { vbx.maxIterations = value; }
    double convergenceTolerance() const noexcept { return vbx.convergenceTolerance; }
    void setConvergenceTolerance(double value) noexcept { vbx.convergenceTolerance = value; }
    double minGapDuration() const noexcept { return postProcessing.minGapDurationSeconds; }
    void setMinGapDuration(double value) noexcept { postProcessing.minGapDurationSeconds = value; }
    bool exclusiveSegments() const noexcept { return postProcessing.exclusiveSegments; }
    void setExclusiveSegments(bool value) noexcept { postProcessing.exclusiveSegments = value; }
    const std::optional<std::string>& embeddingExportPath() const noexcept { return export_.embeddingsPath; }
    void setEmbeddingExportPath(std::optional<std::string> value) { export_.embeddingsPath = std::move(value); }

    bool operator==(const OfflineDiarizerConfig&) const = default;
};

}  // namespace sonvex
